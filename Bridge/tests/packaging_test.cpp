// The Debian package and the install rules, checked from the outside as a robot team
// meets them: the package built from this tree by cpack (the deb_package fixture),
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

Result run(const std::string& name, std::vector<std::string> args, ProcessOptions options = {}) {
  const std::string program = name.front() == '/' ? name : find_program(name);
  if (program.empty()) {
    ADD_FAILURE() << name << " is not installed: run scripts/install-deps.sh";
    return {-1, {}};
  }
  options.args = std::move(args);
  options.merge_stderr = true;
  ChildProcess child(program, options);
  const int status = child.wait_exit(60s);
  return {status, child.lines()};
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string prefix = kName + "_" + BRIDGE_VERSION + "_";
    for (const auto& entry : fs::directory_iterator(std::string(BRIDGE_BINARY_DIR) + "/deb-test")) {
      const std::string file = entry.path().filename();
      if (file.rfind(prefix, 0) == 0 && entry.path().extension() == ".deb") deb_ = entry.path();
    }
    ASSERT_FALSE(deb_.empty()) << "no " << prefix << "*.deb: the deb_package test builds it";
    dir_ = testing::TempDir() + "package_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks the package's files under `root`, as dpkg would install them under /.
  void unpack(const std::string& root) {
    const Result result = run("dpkg", {"-x", deb_, root});
    ASSERT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
  }

  std::string deb_;
  std::string dir_;
};

TEST_F(Package, ContentsHoldTheProgramsTheSharedFilesTheServiceAndItsConfiguration) {
  const Result contents = run("dpkg-deb", {"--contents", deb_});
  ASSERT_EQ(contents.status, 0);
  std::set<std::string> files;
  for (const std::string& line : contents.lines) files.insert(line.substr(line.rfind(' ') + 1));
  const std::string share = "./usr/share/" + kName + "/";
  const std::string etc = "./etc/" + kName + "/";
  for (const std::string& expected :
       {std::string("./usr/bin/bridge"), std::string("./usr/bin/bridgectl"), std::string("./usr/bin/devsim"),
        std::string("./usr/bin/imusim"), std::string("./usr/bin/dumpview"), share + "Talvex.idl", share + "bridge_config.json",
        share + "make-keys.sh", share + "realtime.conf", "./usr/lib/systemd/system/" + kName + ".service",
        "./usr/lib/sysusers.d/" + kName + ".conf", etc + "bridge_config.json", etc + "environment",
        etc + "fastdds_profile.xml"}) {
    EXPECT_EQ(files.count(expected), 1u) << expected;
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
  std::map<std::string, std::string> resolved;  // soname -> the directory it was found in
  std::set<std::string> needed;
  for (const std::string& program : programs) {
    for (const std::string& line : run("ldd", {program}).lines) {
      const auto arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      const auto start = line.find_first_not_of(" \t");
      const std::string path = line.substr(arrow + 4, line.find(" (") - arrow - 4);
      resolved[line.substr(start, arrow - start)] = fs::path(path).parent_path().filename();
    }
    for (const std::string& line : run("objdump", {"-p", program}).lines) {
      std::istringstream words(line);
      std::string tag, soname;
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
    if (needed.count(soname) == 0 || path.parent_path().filename() != resolved[soname]) continue;
    packages.insert(owner.substr(0, std::min(owner.find(':'), separator)));
  }
  return packages;
}

TEST_F(Package, DependsNamesThePackagesOfEveryLibraryTheProgramsLink) {
  const Result depends = run("dpkg-deb", {"--field", deb_, "Depends"});
  ASSERT_EQ(depends.status, 0);
  ASSERT_EQ(depends.lines.size(), 1u);
  // "a (>= 1), b | c" -> {a, b, c}
  std::set<std::string> named;
  std::istringstream relations(depends.lines[0]);
  for (std::string relation; std::getline(relations, relation, ',');) {
    std::istringstream alternatives(relation);
    for (std::string alternative; std::getline(alternatives, alternative, '|');) {
      std::istringstream words(alternative);
      std::string package;
      words >> package;
      named.insert(package);
    }
  }

  unpack(dir_);
  std::vector<std::string> programs;
  for (const char* program : {"bridge", "bridgectl", "devsim", "imusim", "dumpview"}) programs.push_back(dir_ + "/usr/bin/" + program);
  const std::set<std::string> needed = library_packages(programs);
  for (const char* library : {"libfastdds", "libfastcdr", "libjsoncpp", "libstdc++", "libc6"}) {
    EXPECT_TRUE(std::any_of(needed.begin(), needed.end(),
                            [&](const std::string& package) { return package.rfind(library, 0) == 0; }))
        << "the programs link no library of " << library;
  }
  for (const std::string& package : needed) EXPECT_EQ(named.count(package), 1u) << package << " missing in Depends";
}

TEST_F(Package, UnpackedProgramsRunAndCheckTheShippedConfigurations) {
  unpack(dir_);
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
