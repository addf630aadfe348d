// The Debian packages and the install rules, checked from the outside as a robot team
// meets them: the packages built from this tree by cpack (the deb_package fixture),
// read with dpkg-deb, unpacked with dpkg -x into a temporary folder (never installed),
// its unit checked by systemd-analyze verify (never started).
#include "loopback_profiles.h"
#include "process.h"
#include "shipped_check_lines.h"

#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const std::string kName = BRIDGE_PACKAGE_NAME;
const std::string kToolsName = kName + "-tools";

// A status of -1 with no lines also stands for a program that was not found; see run().
struct Result {
  int status;
  std::vector<std::string> lines;  // standard output and error
};

// A program found on PATH, as a shell would find it.
std::string find_program(const std::string& name) {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

Result run(const std::string& name, std::vector<std::string> args, ProcessOptions options = {},
           std::chrono::seconds timeout = 60s) {
  const std::string program = name.front() == '/' ? name : find_program(name);
  if (program.empty()) {
    ADD_FAILURE() << name << " is not installed: run scripts/install-deps.sh";
    return {-1, {}};
  }
  options.args = std::move(args);
  options.merge_stderr = true;
  ChildProcess child(program, options);
  const int status = child.wait_exit(timeout);
  return {status, child.lines()};
}

// An unreadable file gives an empty string, so the searches for expected text in it fail instead
// of throwing.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The built package `name`: <name>_<version>-<release>_<arch>.deb.
std::string built_deb(const std::string& name) {
  const std::string prefix = name + "_" + BRIDGE_VERSION + "-";
  for (const auto& entry : fs::directory_iterator(std::string(BRIDGE_BINARY_DIR) + "/deb-test")) {
    const std::string file = entry.path().filename();
    if (file.rfind(prefix, 0) == 0 && entry.path().extension() == ".deb") return entry.path();
  }
  return std::string();
}

// The paths a package holds, as dpkg-deb --contents lists them ("./usr/bin/bridge").
std::set<std::string> contents_of(const std::string& deb) {
  const Result contents = run("dpkg-deb", {"--contents", deb});
  EXPECT_EQ(contents.status, 0) << deb;
  std::set<std::string> files;
  for (const std::string& line : contents.lines) files.insert(line.substr(line.rfind(' ') + 1));
  return files;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = built_deb(kName);
    tools_deb_ = built_deb(kToolsName);
    ASSERT_FALSE(deb_.empty()) << "no " << kName << "_*.deb: the deb_package test builds it";
    ASSERT_FALSE(tools_deb_.empty()) << "no " << kToolsName << "_*.deb: the deb_package test builds it";
    dir_ = testing::TempDir() + "package_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks a package's files under `root`, as dpkg would install them under /.
  void unpack(const std::string& root) { unpack(deb_, root); }
  void unpack(const std::string& deb, const std::string& root) {
    const Result result = run("dpkg", {"-x", deb, root});
    ASSERT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
  }

  std::string deb_;
  std::string tools_deb_;
  std::string dir_;
};

TEST_F(Package, ContentsHoldTheProgramsTheSharedFilesTheServiceAndItsConfiguration) {
  const std::set<std::string> files = contents_of(deb_);
  const std::string share = "./usr/share/" + kName + "/";
  const std::string etc = "./etc/" + kName + "/";
  const std::string doc = "./usr/share/doc/" + kName + "/";
  for (const std::string& expected :
       {std::string("./usr/bin/bridge"), std::string("./usr/bin/bridgectl"), std::string("./usr/bin/dumpview"),
        share + "Talvex.idl", share + "bridge_config.json", share + "make-keys.sh", share + "realtime.conf",
        "./usr/lib/systemd/system/" + kName + ".service", "./usr/lib/sysusers.d/" + kName + ".conf",
        etc + "bridge_config.json", etc + "environment", etc + "fastdds_profile.xml", doc + "copyright",
        doc + "changelog.Debian.gz", std::string("./usr/share/man/man8/talvex-bridge.8.gz"),
        std::string("./usr/share/man/man1/bridgectl.1.gz"), std::string("./usr/share/man/man1/dumpview.1.gz"),
        std::string("./usr/share/man/man1/make-keys.sh.1.gz")}) {
    EXPECT_EQ(files.count(expected), 1u) << expected;
  }
  // iproute2 owns bridge(8); the simulators are the tools package's.
  for (const char* absent : {"./usr/share/man/man8/bridge.8.gz", "./usr/bin/devsim", "./usr/bin/imusim",
                             "./usr/share/man/man1/devsim.1.gz", "./usr/share/man/man1/imusim.1.gz"}) {
    EXPECT_EQ(files.count(absent), 0u) << absent;
  }

  // The configuration is the administrator's: dpkg keeps their edits on upgrade.
  const Result conffiles = run("dpkg-deb", {"--info", deb_, "conffiles"});
  EXPECT_EQ(conffiles.lines, (std::vector<std::string>{"/etc/" + kName + "/bridge_config.json",
                                                       "/etc/" + kName + "/environment",
                                                       "/etc/" + kName + "/fastdds_profile.xml"}));

  // The maintainer scripts are executable shell that parses.
  const std::string control = dir_ + "/control";
  ASSERT_EQ(run("dpkg-deb", {"--control", deb_, control}).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = control + "/" + script;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << script;
    const Result parsed = run("/bin/sh", {"-n", path});
    EXPECT_EQ(parsed.status, 0) << script << ::testing::PrintToString(parsed.lines);
  }
  EXPECT_NE(text_of(control + "/postinst").find("systemd-sysusers " + kName + ".conf"), std::string::npos);
  // The service's keys: a folder only its user reads.
  EXPECT_NE(text_of(control + "/postinst").find("install -d -m 0700 -o " + kName + " -g " + kName + " /etc/" + kName + "/keys"),
            std::string::npos);
}

// The packages of the shared libraries the programs link, asked of dpkg.
std::set<std::string> library_packages(const std::vector<std::string>& programs) {
  // Two tools are combined here. ldd tells where each library was found but also lists the
  // libraries of libraries; objdump lists just those a program names itself. Only the latter go
  // into `needed`, as indirect libraries are the concern of the packages that bring them in.
  std::map<std::string, std::string> resolved;  // soname -> the directory it was found in
  std::set<std::string> needed;
  for (const std::string& program : programs) {
    for (const std::string& line : run("ldd", {program}).lines) {
      // From "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" this keeps libc.so.6 with
      // x86_64-linux-gnu. Only the last folder name is stored, so that /lib/x86_64-linux-gnu and
      // /usr/lib/x86_64-linux-gnu, the same place on a merged /usr, compare equal below. Lines
      // without an arrow, such as the one for the vDSO, name no file to look up.
      const auto arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      const auto start = line.find_first_not_of(" \t");
      const std::string path = line.substr(arrow + 4, line.find(" (") - arrow - 4);
      resolved[line.substr(start, arrow - start)] = fs::path(path).parent_path().filename();
    }
    for (const std::string& line : run("objdump", {"-p", program}).lines) {
      std::istringstream words(line);
      std::string tag, soname;
      // The dynamic section has lines like "NEEDED libc.so.6"; lines with fewer than two words or
      // another first word are passed over.
      if (!(words >> tag >> soname) || tag != "NEEDED") continue;
      EXPECT_EQ(resolved.count(soname), 1u) << program << " needs " << soname << ", which is not found";
      needed.insert(soname);
    }
  }
  std::vector<std::string> patterns = {"-S"};
  for (const std::string& soname : needed) patterns.push_back("*/" + soname);
  // "libc6:amd64: /usr/lib/x86_64-linux-gnu/libc.so.6"; other architectures' copies
  // live in other directories.
  std::set<std::string> packages;
  for (const std::string& owner : run("dpkg", patterns).lines) {
    const auto separator = owner.find(": ");
    if (separator == std::string::npos) continue;
    const fs::path path = owner.substr(separator + 2);
    const std::string soname = path.filename();
    // The patterns can also hit a copy of the same name elsewhere, for example for another
    // architecture. Only the copy in a folder named like the one ldd reported counts.
    if (needed.count(soname) == 0 || path.parent_path().filename() != resolved[soname]) continue;
    // The name ends at the first colon. In "libc6:amd64: /usr/..." that is position 5, before the
    // separator at 11, which gives libc6; in "libfoo: /usr/..." both are 6, which gives libfoo.
    packages.insert(owner.substr(0, std::min(owner.find(':'), separator)));
  }
  return packages;
}

// The packages a package's Depends names: "a (>= 1), b | c" -> {a, b, c}.
std::set<std::string> depends_of(const std::string& deb) {
  const Result depends = run("dpkg-deb", {"--field", deb, "Depends"});
  EXPECT_EQ(depends.status, 0) << deb;
  EXPECT_EQ(depends.lines.size(), 1u) << deb;
  std::set<std::string> named;
  std::istringstream relations(depends.lines.empty() ? std::string() : depends.lines[0]);
  for (std::string relation; std::getline(relations, relation, ',');) {
    std::istringstream alternatives(relation);
    for (std::string alternative; std::getline(alternatives, alternative, '|');) {
      std::istringstream words(alternative);
      std::string package;
      words >> package;
      named.insert(package);
    }
  }
  return named;
}

TEST_F(Package, DependsNamesThePackagesOfEveryLibraryTheProgramsLink) {
  struct Case {
    std::string deb;
    std::vector<std::string> programs;
    std::vector<std::string> libraries;
  };
  for (const Case& c : {Case{deb_, {"bridge", "bridgectl", "dumpview"}, {"libfastdds", "libfastcdr", "libjsoncpp", "libstdc++", "libc6"}},
                        Case{tools_deb_, {"devsim", "imusim"}, {"libjsoncpp", "libstdc++", "libc6"}}}) {
    const std::set<std::string> named = depends_of(c.deb);
    const std::string root = dir_ + "/" + fs::path(c.deb).filename().string();
    unpack(c.deb, root);
    std::vector<std::string> programs;
    for (const std::string& program : c.programs) programs.push_back(root + "/usr/bin/" + program);
    const std::set<std::string> needed = library_packages(programs);
    for (const std::string& library : c.libraries) {
      EXPECT_TRUE(std::any_of(needed.begin(), needed.end(),
                              [&](const std::string& package) { return package.rfind(library, 0) == 0; }))
          << c.deb << ": the programs link no library of " << library;
    }
    for (const std::string& package : needed) EXPECT_EQ(named.count(package), 1u) << c.deb << ": " << package << " missing in Depends";
  }
  // make-keys.sh makes every key with the openssl command, and edits the service's
  // configuration with python3.
  EXPECT_EQ(depends_of(deb_).count("openssl"), 1u);
  EXPECT_EQ(depends_of(deb_).count("python3"), 1u);
}

TEST_F(Package, TheToolsPackageHoldsTheSimulatorsAndNothingOfTheRobots) {
  const std::set<std::string> files = contents_of(tools_deb_);
  const std::string doc = "./usr/share/doc/" + kToolsName + "/";
  for (const std::string& expected :
       {std::string("./usr/bin/devsim"), std::string("./usr/bin/imusim"), std::string("./usr/share/man/man1/devsim.1.gz"),
        std::string("./usr/share/man/man1/imusim.1.gz"), doc + "copyright", doc + "changelog.Debian.gz"}) {
    EXPECT_EQ(files.count(expected), 1u) << expected;
  }
  for (const std::string& path : files) {
    if (path.back() == '/') continue;  // the folders
    EXPECT_TRUE(path.find("devsim") != std::string::npos || path.find("imusim") != std::string::npos ||
                path.rfind(doc, 0) == 0 || path == "./usr/share/lintian/overrides/" + kToolsName)
        << path;
  }
  EXPECT_EQ(depends_of(tools_deb_).count(kName), 0u) << "the simulators run without the bridge's package";
}

// Every manual page of both packages renders, and its NAME line names it; man warns of
// nothing (a warning names the page and the line).
TEST_F(Package, ManualPagesRenderWithTheirNames) {
  unpack(deb_, dir_);
  unpack(tools_deb_, dir_);
  ProcessOptions options;
  options.env["MANWIDTH"] = "80";
  options.env["MANPAGER"] = "cat";
  options.env["LC_ALL"] = "C.UTF-8";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"man8/talvex-bridge.8.gz", "talvex-bridge"}, {"man1/bridgectl.1.gz", "bridgectl"},
      {"man1/dumpview.1.gz", "dumpview"},           {"man1/make-keys.sh.1.gz", "make-keys.sh"},
      {"man1/devsim.1.gz", "devsim"},               {"man1/imusim.1.gz", "imusim"}};
  for (const auto& [page, name] : pages) {
    const Result rendered = run("man", {"--warnings", "-l", dir_ + "/usr/share/man/" + page}, options);
    EXPECT_EQ(rendered.status, 0) << page;
    const auto heading = std::find(rendered.lines.begin(), rendered.lines.end(), "NAME");
    ASSERT_NE(heading, rendered.lines.end()) << page << ::testing::PrintToString(rendered.lines);
    ASSERT_NE(heading + 1, rendered.lines.end()) << page;
    const std::string name_line = (heading + 1)->substr(std::min((heading + 1)->find_first_not_of(' '), (heading + 1)->size()));
    EXPECT_EQ(name_line.rfind(name + " ", 0), 0u) << page << ": " << name_line;
    EXPECT_NE(name_line.find(" - "), std::string::npos) << page << ": " << name_line;
    for (const std::string& line : rendered.lines) EXPECT_EQ(line.find("warning:"), std::string::npos) << page << ": " << line;
  }
  // The bridge's page names the clash with iproute2's.
  const Result bridge = run("man", {"-l", dir_ + "/usr/share/man/man8/talvex-bridge.8.gz"}, options);
  std::string text;
  for (const std::string& line : bridge.lines) text += line + " ";
  EXPECT_NE(text.find("iproute2"), std::string::npos);
  EXPECT_NE(text.find("bridge(8)"), std::string::npos);
}

// Both packages carry the copyright in the machine-readable format and the packages'
// changelog, whose newest entry is their version.
TEST_F(Package, CopyrightIsMachineReadableAndTheChangelogNamesTheVersion) {
  for (const auto& [deb, name] : {std::pair{deb_, kName}, std::pair{tools_deb_, kToolsName}}) {
    const std::string root = dir_ + "/" + name;
    unpack(deb, root);
    const std::string doc = root + "/usr/share/doc/" + name + "/";
    const std::string copyright = text_of(doc + "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u) << name;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: "), std::string::npos) << name;
    EXPECT_NE(copyright.find("\nLicense: "), std::string::npos) << name;

    const Result version = run("dpkg-deb", {"--field", deb, "Version"});
    ASSERT_EQ(version.lines.size(), 1u);
    EXPECT_EQ(version.lines[0].rfind(std::string(BRIDGE_VERSION) + "-", 0), 0u) << version.lines[0];
    ASSERT_EQ(run("gzip", {"-dk", doc + "changelog.Debian.gz"}).status, 0) << name;
    const Result entry = run("dpkg-parsechangelog", {"-l", doc + "changelog.Debian", "-S", "Version"});
    EXPECT_EQ(entry.status, 0) << ::testing::PrintToString(entry.lines);
    EXPECT_EQ(entry.lines, version.lines) << name;
  }
}

// The packaged key script, on a computer without the openssl command (a PATH that holds
// only bash): it names what is missing before it writes anything.
TEST_F(Package, MakeKeysWithoutOpensslSaysWhatToInstall) {
  unpack(dir_);
  const std::string bin = dir_ + "/only-bash";
  fs::create_directories(bin);
  fs::create_symlink(find_program("bash"), bin + "/bash");
  ProcessOptions options;
  options.env["PATH"] = bin;
  const std::string keystore = dir_ + "/robot-keys";
  const Result result = run(dir_ + "/usr/share/" + kName + "/make-keys.sh", {keystore}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.lines, (std::vector<std::string>{
                              "make-keys: the openssl command is missing: install the openssl package (apt install openssl)"}));
  EXPECT_FALSE(fs::exists(keystore));
}

// lintian, Debian's package checker, finds no error in either package. What it still
// warns of is listed, with the reason, in the README's Install section.
TEST_F(Package, LintianFindsNoError) {
  if (find_program("lintian").empty()) GTEST_SKIP() << "lintian is not installed: run scripts/install-deps.sh";
  for (const std::string& deb : {deb_, tools_deb_}) {
    const Result checked = run("lintian", {"--tag-display-limit", "0", deb}, {}, 600s);
    EXPECT_EQ(checked.status, 0) << deb << ::testing::PrintToString(checked.lines);
    for (const std::string& line : checked.lines) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

TEST_F(Package, UnpackedProgramsRunAndCheckTheShippedConfigurations) {
  unpack(dir_);
  unpack(tools_deb_, dir_);
  const Result version = run(dir_ + "/usr/bin/bridge", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.lines, (std::vector<std::string>{kName + " " + BRIDGE_VERSION}));

  for (const std::string& config :
       {dir_ + "/etc/" + kName + "/bridge_config.json", dir_ + "/usr/share/" + kName + "/bridge_config.json"}) {
    const Result check = run(dir_ + "/usr/bin/bridge", {"--check-config", config});
    EXPECT_EQ(check.status, 0) << config;
    EXPECT_EQ(check.lines, shipped_check_lines(config));
  }
  for (const char* tool : {"bridgectl", "devsim", "imusim", "dumpview"}) {
    EXPECT_EQ(run(dir_ + "/usr/bin/" + tool, {"--help"}).status, 0) << tool;
  }

  // The service's bus stays on this computer: its environment names a profile that Fast
  // DDS accepts and that keeps every participant on loopback. Security is one line away.
  const std::string etc = "/etc/" + kName + "/";
  std::vector<std::string> profile_lines;
  std::istringstream environment(text_of(dir_ + etc + "environment"));
  for (std::string line; std::getline(environment, line);) {
    if (line.find("FASTDDS_") != std::string::npos && line.find(' ') == std::string::npos) profile_lines.push_back(line);
  }
  EXPECT_EQ(profile_lines, (std::vector<std::string>{"FASTDDS_DEFAULT_PROFILES_FILE=" + etc + "fastdds_profile.xml",
                                                     "#FASTDDS_DEFAULT_PROFILES_FILE=" + etc + "keys/profile.xml"}));
  const std::string profile = dir_ + etc + "fastdds_profile.xml";
  EXPECT_EQ(fastdds_profile_leaves_loopback(profile), "");
  EXPECT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->load_XML_profiles_file(profile),
            eprosima::fastdds::dds::RETCODE_OK);
}

TEST_F(Package, SystemdAcceptsTheUnitAloneAndWithTheRealTimeDropIn) {
  // A root holding the package's files and the host's own units, so that the unit's
  // targets resolve and its ExecStart names the packaged bridge.
  const std::string unit_dir = dir_ + "/usr/lib/systemd/system";
  fs::create_directories(unit_dir);
  // /lib/systemd/system is where Debian 12 keeps them, and on a merged /usr the same folder.
  fs::copy("/lib/systemd/system", unit_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  unpack(dir_);
  const std::string unit = "/usr/lib/systemd/system/" + kName + ".service";
  const auto verify = [&] { return run("systemd-analyze", {"verify", "--root=" + dir_, unit}); };

  Result result = verify();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, std::vector<std::string>{});

  const std::string drop_in_dir = dir_ + "/etc/systemd/system/" + kName + ".service.d";
  fs::create_directories(drop_in_dir);
  fs::copy_file(dir_ + "/usr/share/" + kName + "/realtime.conf", drop_in_dir + "/realtime.conf");
  result = verify();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, std::vector<std::string>{});
  const std::string unit_text = text_of(unit_dir + "/" + kName + ".service");
  EXPECT_NE(unit_text.find("ExecStart=/usr/bin/bridge $BRIDGE_IMU_MODE"), std::string::npos);
  // The check runs before every start, on the file start-up reads, for its IMU mode.
  EXPECT_NE(unit_text.find("\nExecStartPre=/usr/bin/bridge --check-config ${BRIDGE_CONFIG_FILE} $BRIDGE_IMU_MODE\n"),
            std::string::npos);

  // Verification looks at the root's programs: without the bridge the unit fails, once
  // for the check and once for the start.
  fs::remove(dir_ + "/usr/bin/bridge");
  result = verify();
  EXPECT_NE(result.status, 0);
  const std::string not_executable = kName + ".service: Command /usr/bin/bridge is not executable: No such file or directory";
  EXPECT_EQ(result.lines, (std::vector<std::string>{not_executable, not_executable}));
}

TEST_F(Package, InstallRulesFollowThePrefixAndKeepAnEditedConfiguration) {
  ProcessOptions options;
  options.env["DESTDIR"] = dir_;
  const auto install = [&] {
    return run(CMAKE_COMMAND, {"--install", BRIDGE_BINARY_DIR, "--prefix", "/opt/robot"}, options);
  };
  const Result first = install();
  ASSERT_EQ(first.status, 0) << ::testing::PrintToString(first.lines);
  for (const char* program : {"bridge", "bridgectl", "devsim", "imusim", "dumpview"}) {
    EXPECT_TRUE(fs::exists(dir_ + "/opt/robot/bin/" + program)) << program;
  }
  EXPECT_TRUE(fs::exists(dir_ + "/opt/robot/share/" + kName + "/Talvex.idl"));
  const std::string unit = text_of(dir_ + "/opt/robot/lib/systemd/system/" + kName + ".service");
  EXPECT_NE(unit.find("ExecStart=/opt/robot/bin/bridge $BRIDGE_IMU_MODE"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=BRIDGE_CONFIG_FILE=/opt/robot/etc/" + kName + "/bridge_config.json"),
            std::string::npos);

  const std::string config = dir_ + "/opt/robot/etc/" + kName + "/bridge_config.json";
  std::ofstream(config) << R"({"devices": {}})";
  const Result again = install();
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(text_of(config), R"({"devices": {}})");
  EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(), "-- Kept: " + config), 1);
}

// The files `cmake --install` says it wrote: "-- Installing: PATH", "-- Up-to-date: PATH",
// "-- Kept: PATH".
std::vector<std::string> installed_paths(const std::vector<std::string>& lines) {
  std::vector<std::string> paths;
  for (const char* verb : {"-- Installing: ", "-- Up-to-date: ", "-- Kept: "}) {
    for (const std::string& line : lines) {
      if (line.rfind(verb, 0) == 0) paths.push_back(line.substr(std::string(verb).size()));
    }
  }
  return paths;
}

TEST_F(Package, InstallingWithAPrefixWritesNothingOutsideIt) {
  const std::string prefix = dir_ + "/robot";
  const Result result = run(CMAKE_COMMAND, {"--install", BRIDGE_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
  const std::vector<std::string> paths = installed_paths(result.lines);
  EXPECT_GE(paths.size(), 14u) << ::testing::PrintToString(result.lines);
  for (const std::string& path : paths) EXPECT_EQ(path.rfind(prefix + "/", 0), 0u) << path;
  const std::string config_dir = prefix + "/etc/" + kName;
  for (const char* file : {"bridge_config.json", "environment", "fastdds_profile.xml"}) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), config_dir + "/" + file), 1) << file;
  }
  // The unit and the environment name the files of this installation.
  EXPECT_NE(text_of(prefix + "/lib/systemd/system/" + kName + ".service")
                .find("\nEnvironment=BRIDGE_CONFIG_FILE=" + config_dir + "/bridge_config.json\n"),
            std::string::npos);
  EXPECT_NE(text_of(config_dir + "/environment").find("\nFASTDDS_DEFAULT_PROFILES_FILE=" + config_dir + "/fastdds_profile.xml\n"),
            std::string::npos);
}

// The bridge's keys installed into the service's folder of an installation (here one
// under a prefix, by the script installed there) make the service's configuration
// demand DDS Security: "dds_security" is set and nothing else of the file changes, its
// comments, owner and mode included; a configuration the bridge could not read is
// refused before anything is installed, and left as it was.
TEST(ServiceKeys, InstallingTheKeysForTheServiceDemandsSecurityInItsConfiguration) {
  const std::string dir = testing::TempDir() + "service_keys_" + std::to_string(getpid());
  fs::remove_all(dir);
  const std::string prefix = dir + "/robot";
  const Result installed = run(CMAKE_COMMAND, {"--install", BRIDGE_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.status, 0) << ::testing::PrintToString(installed.lines);
  const std::string make_keys = prefix + "/share/" + kName + "/make-keys.sh";
  const std::string config_dir = prefix + "/etc/" + kName;
  const std::string config = config_dir + "/bridge_config.json";
  const std::string keys = config_dir + "/keys";
  const Result keystore = run(make_keys, {dir + "/robot-keys"});
  ASSERT_EQ(keystore.status, 0) << ::testing::PrintToString(keystore.lines);
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const auto install_keys = [&] {
    return run(make_keys, {"--install", dir + "/robot-keys/bridge", keys, user->pw_name});
  };
  const std::string set = "make-keys: set \"dds_security\": \"required\" in " + config +
                          ": the bridge now refuses to start without DDS Security";

  // As installed: comments above and inside the object, no "dds_security".
  const std::string shipped = text_of(config);
  const std::string object_opens = "\n{\n";
  ASSERT_NE(shipped.find(object_opens), std::string::npos);
  ASSERT_EQ(shipped.find("dds_security"), std::string::npos);
  ASSERT_EQ(chmod(config.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(config.c_str(), &before), 0);
  Result result = install_keys();
  ASSERT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.lines.back(), set);
  std::string expected = shipped;
  expected.replace(expected.find(object_opens), object_opens.size(), object_opens + "  \"dds_security\": \"required\",\n");
  EXPECT_EQ(text_of(config), expected);
  struct stat after {};
  ASSERT_EQ(stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_TRUE(fs::exists(keys + "/profile.xml"));
  const Result check = run(prefix + "/bin/bridge", {"--check-config", config});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.lines, shipped_check_lines(config));

  // Again: nothing to change.
  result = install_keys();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines.back(), "make-keys: " + config + " already has \"dds_security\": \"required\"");
  EXPECT_EQ(text_of(config), expected);

  // "optional", even behind a comment, becomes "required"; a nested member of that name
  // is not the configuration's.
  const std::string optional = R"({"devices": {}, "dds_security": /* for now */ "optional", "x": {"dds_security": 1}})";
  std::ofstream(config) << optional;
  result = install_keys();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines.back(), set);
  EXPECT_EQ(text_of(config), R"({"devices": {}, "dds_security": /* for now */ "required", "x": {"dds_security": 1}})");

  // Files the bridge would not load: refused with the mend, nothing installed.
  for (const std::string& broken : {std::string(R"({"devices": {},)" "\n" R"( "workers": [1,]})"),
                                    std::string(R"({"devices": {}} /* end)"), std::string("[1]")}) {
    fs::remove_all(keys);
    std::ofstream(config) << broken;
    result = install_keys();
    EXPECT_EQ(result.status, 1) << broken;
    ASSERT_EQ(result.lines.size(), 1u) << ::testing::PrintToString(result.lines);
    EXPECT_EQ(result.lines[0].rfind("make-keys: " + config + ": not the bridge's JSON configuration (", 0), 0u)
        << result.lines[0];
    EXPECT_NE(result.lines[0].find("): nothing installed; mend it (bridge --check-config " + config +
                                   ") and run make-keys.sh --install again"),
              std::string::npos)
        << result.lines[0];
    EXPECT_EQ(text_of(config), broken);
    EXPECT_FALSE(fs::exists(keys)) << broken;
  }
  fs::remove_all(dir);
}

// "→ Overall exposure level for talvex-bridge.service: 1.5 OK 🙂" -> 1.5; -1 without one.
double exposure_level(const std::vector<std::string>& lines) {
  const std::string marker = "Overall exposure level for " + kName + ".service: ";
  for (const std::string& line : lines) {
    const auto at = line.find(marker);
    if (at != std::string::npos) return std::stod(line.substr(at + marker.size()));
  }
  return -1;
}

TEST_F(Package, TheServiceAsksForLittleAndWaitsForNoNetwork) {
  unpack(dir_);
  const std::string unit = dir_ + "/usr/lib/systemd/system/" + kName + ".service";
  const Result security = run("systemd-analyze", {"security", "--offline=yes", unit});
  const double level = exposure_level(security.lines);
  EXPECT_GE(level, 0.0) << ::testing::PrintToString(security.lines);
  EXPECT_LE(level, 2.0) << ::testing::PrintToString(security.lines);

  // The default bus and IP allow-list are loopback only: nothing to wait for.
  const std::string text = text_of(unit);
  EXPECT_EQ(text.find("\nAfter=network-online.target"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nWants=network-online.target"), std::string::npos) << text;
  for (const char* line : {"\nIPAddressDeny=any\n", "\nIPAddressAllow=localhost\n", "\nSupplementaryGroups=dialout\n",
                           "\nSystemCallFilter=@system-service\n", "\nRestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
