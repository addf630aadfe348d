// The DDS Security set-up checked before a participant exists: one line naming the file
// (or property) and the cause, for each way the keys of the test_keys fixture
// (support/make_test_keys.sh) can be wrong; and before it, the profile file itself.
#include "dds/profile_files.h"
#include "dds/security_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

using eprosima::fastdds::rtps::PropertyPolicy;
using eprosima::fastdds::rtps::PropertyPolicyHelper;

// Files come from the build tree, where the test_keys fixture writes them, not from the sources.
// An empty argument gives the folder itself, which the failure message of the first test uses.
std::string keys(const std::string& file) { return std::string(BRIDGE_BINARY_DIR) + "/test-keys/" + file; }

// Both prefixes end in a dot, so a property's full name is the prefix plus its last word, as in
// kAuth + "private_key".
const std::string kAuth = "dds.sec.auth.builtin.PKI-DH.";
const std::string kAccess = "dds.sec.access.builtin.Access-Permissions.";

// What the profile of the robot's bridge sets, its files in `folder`.
PropertyPolicy properties_of(const std::string& folder) {
  // Built afresh on each call, so a case that changes its policy leaves nothing behind for the
  // next one.
  PropertyPolicy policy;
  // Appends without looking for the name first. A name set twice would be there twice, so a case
  // that wants another value goes through replace(), which overwrites the one already present.
  const auto set = [&](const std::string& name, const std::string& value) {
    policy.properties().emplace_back(name, value);
  };
  set("dds.sec.auth.plugin", "builtin.PKI-DH");
  set(kAuth + "identity_ca", "file://" + keys(folder + "/identity_ca.pem"));
  set(kAuth + "identity_certificate", "file://" + keys(folder + "/cert.pem"));
  set(kAuth + "private_key", "file://" + keys(folder + "/key.pem"));
  set("dds.sec.access.plugin", "builtin.Access-Permissions");
  set(kAccess + "permissions_ca", "file://" + keys(folder + "/permissions_ca.pem"));
  set(kAccess + "governance", "file://" + keys(folder + "/governance.p7s"));
  set(kAccess + "permissions", "file://" + keys(folder + "/permissions.p7s"));
  set("dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC");
  return policy;
}

// The name must already be in the policy: find_property gives a null pointer for one that is
// absent, and this writes through it unchecked. The callers name only properties that
// properties_of() sets.
void replace(PropertyPolicy& policy, const std::string& name, const std::string& value) {
  *PropertyPolicyHelper::find_property(policy, name) = value;
}

// Takes the property out altogether instead of emptying its value, which is what the "not set"
// cases need. Unlike replace(), it accepts a name that is absent and then changes nothing.
void remove(PropertyPolicy& policy, const std::string& name) {
  auto& all = policy.properties();
  all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& p) { return p.name() == name; }), all.end());
}

// Starts each case from the bridge's working set-up and breaks one piece of it, so the line that
// comes back can only be about that piece. The first three cases must give no problem at all,
// which keeps the check from refusing set-ups that are allowed.
TEST(SecurityFiles, EveryWrongPieceIsNamedWithItsCause) {
  // Without the fixture's files the cases would fail with misleading "cannot read it" lines, so
  // the test stops here and says which fixture is needed.
  ASSERT_EQ(access(keys("robot/bridge/key.pem").c_str(), R_OK), 0)
      << "no test keys in " << keys("") << ": the ctest fixture test_keys makes them";
  // Private, as a key must be to be read at all.
  const std::string private_dir = testing::TempDir() + "security_files_" + std::to_string(getpid());
  // The process id in the name keeps parallel runs apart, and mkdir fails on a folder that already
  // exists. Mode 0700 matters too: in a folder others may write, the garbage key could be refused
  // for its folder instead of for its contents.
  ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
  const std::string garbage = private_dir + "/garbage";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // anything reads it.
  std::ofstream(garbage) << "not a key\n";
  // A new file gets its mode from the umask, often 0644, and a key that group or others may read
  // is refused for that reason. With 0600 the contents are what is left to complain about.
  ASSERT_EQ(chmod(garbage.c_str(), 0600), 0);
  const std::string bridge = keys("robot/bridge");
  const std::string head = "Cannot start DDS Security: ";

  // One way to change the good policy, and the line it must lead to.
  struct Case {
    const char* what;
    // Edits the policy in place. Some of the lambdas hold bridge and garbage by reference, so both
    // must outlive the table, as they do here.
    std::function<void(PropertyPolicy&)> change;
    std::string problem;  // empty: none; else the whole line, or its beginning
  };
  // Expected lines that end in "(" stop where the detail in brackets begins, so its wording is
  // left open. The others are written out in full.
  const Case cases[] = {
      {"the robot's bridge", [](PropertyPolicy&) {}, ""},
      {"no security asked for", [](PropertyPolicy& p) { p.properties().clear(); }, ""},
      {"a key the middleware loads itself (PKCS#11)",
       [](PropertyPolicy& p) { replace(p, kAuth + "private_key", "pkcs11:object=bridge"); }, ""},
      // Fast DDS runs with no security at all when a plugin is missing or misspelt.
      {"no crypto plugin", [](PropertyPolicy& p) { remove(p, "dds.sec.crypto.plugin"); },
       head + "property dds.sec.crypto.plugin: not set"},
      {"a misspelt plugin", [](PropertyPolicy& p) { replace(p, "dds.sec.auth.plugin", "builtin.PKI_DH"); },
       head + "property dds.sec.auth.plugin: \"builtin.PKI_DH\", not \"builtin.PKI-DH\""},
      {"no governance", [](PropertyPolicy& p) { remove(p, kAccess + "governance"); },
       head + "property " + kAccess + "governance: not set"},
      {"a missing key", [](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + keys("broken/missing_key/key.pem")); },
       head + keys("broken/missing_key/key.pem") + " (private key): cannot read it: No such file or directory"},
      {"a folder for a key", [&](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + bridge); },
       head + bridge + " (private key): cannot read it: Is a directory"},
      {"not a key", [&](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + garbage); },
       head + garbage + " (private key): not a PEM private key, or its password is wrong ("},
      {"a key others may read",
       [](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + keys("broken/readable_key/key.pem")); },
       head + keys("broken/readable_key/key.pem") + " (private key): group or others may read or write it: run chmod 600 " +
           keys("broken/readable_key/key.pem")},
      {"a key in a folder others may write",
       [](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + keys("broken/writable_folder/key.pem")); },
       head + keys("broken/writable_folder/key.pem") + " (private key): others may replace it in its folder: run chmod o-w " +
           keys("broken/writable_folder")},
      {"another participant's key",
       [](PropertyPolicy& p) { replace(p, kAuth + "private_key", "file://" + keys("robot/controller/key.pem")); },
       head + keys("robot/controller/key.pem") + " (private key): not the key of the certificate " + bridge + "/cert.pem"},
      {"an expired certificate",
       [](PropertyPolicy& p) { replace(p, kAuth + "identity_certificate", "file://" + keys("broken/expired/cert.pem")); },
       head + keys("broken/expired/cert.pem") + " (identity certificate): expired on 2020-01-02 00:00:00 UTC"},
      {"a certificate of another robot's CA",
       [](PropertyPolicy& p) { replace(p, kAuth + "identity_certificate", "file://" + keys("stranger/bridge/cert.pem")); },
       head + keys("stranger/bridge/cert.pem") + " (identity certificate): not signed by the identity CA " + bridge +
           "/identity_ca.pem ("},
      {"a certificate for a CA", [&](PropertyPolicy& p) { replace(p, kAuth + "identity_ca", "file://" + garbage); },
       head + garbage + " (identity CA): not a PEM certificate ("},
      {"tampered permissions",
       [](PropertyPolicy& p) { replace(p, kAccess + "permissions", "file://" + keys("broken/tampered_permissions/permissions.p7s")); },
       head + keys("broken/tampered_permissions/permissions.p7s") +
           " (permissions): its signature does not verify against the permissions CA " + bridge + "/permissions_ca.pem ("},
      {"another robot's governance",
       [](PropertyPolicy& p) { replace(p, kAccess + "governance", "file://" + keys("stranger/bridge/governance.p7s")); },
       head + keys("stranger/bridge/governance.p7s") +
           " (governance): its signature does not verify against the permissions CA " + bridge + "/permissions_ca.pem ("},
  };
  for (const Case& c : cases) {
    PropertyPolicy policy = properties_of("robot/bridge");
    c.change(policy);
    const std::string problem = orvek::dds::security_problem(policy);
    // An accepted set-up is compared for equality, since every string begins with the empty one
    // and the prefix test below would pass whatever came back.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.what;
    } else {
      // rfind with position 0 looks only at the start, so a result of 0 means that the line begins
      // with the expected text. A match further in gives npos and fails.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.what << "\n  got: " << problem << "\n  not: " << c.problem;
      // The prefix test says nothing about what follows it, so a detail in brackets that brought a
      // line break along is caught here.
      EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
    }
  }
  // The file goes first because rmdir removes only an empty folder.
  std::remove(garbage.c_str());
  rmdir(private_dir.c_str());
}

// Each file the project ships or its tests use passes; each way a file can fail to be a
// profile the participant is made from is one line naming the file and the cause.
TEST(ProfileFiles, AFileThatCannotBeTheProfileIsNamedWithItsCause) {
  const std::string dir = testing::TempDir() + "profile_files_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
  const std::string source = BRIDGE_SOURCE_DIR;
  // Either an existing path with no text, or a path in the temporary folder whose text the loop
  // writes first.
  struct Case {
    const char* what;
    std::string path;
    std::string text;       // written to the path when not empty
    std::string problem;    // empty: accepted; else the line after "Cannot use the DDS profiles file <path>: "
    std::string profile;    // accepted: the default participant profile's name
  };
  // The empty-file case holds one space, because an empty text means that nothing is written and
  // the file would then be missing instead.
  const Case cases[] = {
      {"the service's profile", source + "/packaging/fastdds_profile.xml", "", "", "bridge"},
      {"the loopback test profile", source + "/Bridge/tests/profiles/fastdds_loopback_udp.xml", "", "", "loopback_udp"},
      {"a discovery client", source + "/Bridge/tests/profiles/fastdds_discovery_client.xml", "", "", "discovery_client"},
      {"profiles at the root", dir + "/root.xml",
       head + R"(<profiles><participant profile_name="p" is_default_profile="true"><rtps/></participant></profiles>)", "",
       "p"},
      {"a missing file", dir + "/missing.xml", "", "No such file or directory", ""},
      {"a folder", dir, "", "Is a directory", ""},
      {"an empty file", dir + "/empty.xml", " ", "it is empty", ""},
      {"an element left open", dir + "/open.xml", head + "<dds>\n  <profiles>\n</dds>\n",
       "not valid XML (XML_ERROR_MISMATCHED_ELEMENT at line 3)", ""},
      {"another XML document", dir + "/html.xml", head + "<html><body/></html>",
       "not a Fast DDS profiles document (its root element is <html>, not <dds>)", ""},
      {"no default participant profile", dir + "/no_default.xml",
       head + R"(<dds><profiles><participant profile_name="p"><rtps/></participant></profiles></dds>)",
       "it holds no participant profile with is_default_profile=\"true\", so the middleware's defaults would be used",
       ""},
      {"no profiles at all", dir + "/nothing.xml", head + R"(<dds xmlns="http://www.eprosima.com"><profiles/></dds>)",
       "it holds no participant profile with is_default_profile=\"true\", so the middleware's defaults would be used",
       ""},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) std::ofstream(c.path) << c.text;
    // Declared inside the loop, so a name left by an earlier case cannot pass for this one's.
    std::string profile;
    const std::string problem =
        orvek::dds::profile_file_problem({c.path, "FASTDDS_DEFAULT_PROFILES_FILE"}, profile);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.what;
      // Being accepted is not enough: the name must be that of the default participant profile
      // found in the file.
      EXPECT_EQ(profile, c.profile) << c.what;
    } else {
      // Compared whole, unlike the security lines above, so a change in the wording or in the XML
      // parser's error name shows up here.
      EXPECT_EQ(problem, "Cannot use the DDS profiles file " + c.path + ": " + c.problem) << c.what;
    }
    // Only files the loop wrote are removed. The first three paths are the project's own profiles
    // and must stay.
    if (!c.text.empty()) std::remove(c.path.c_str());
  }
  // Succeeds only on an empty folder, which is why the loop removes each file it wrote.
  rmdir(dir.c_str());
}

}  // namespace
