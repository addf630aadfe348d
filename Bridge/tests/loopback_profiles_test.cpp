// The check that the interoperability tests run before they start anything: the
// project's middleware configurations pass, and each way of letting a packet leave the
// loopback interface is caught.
#include "loopback_profiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace {

using test_support::cyclonedds_config_leaves_loopback;
using test_support::fastdds_profile_leaves_loopback;

using test_support::test_profile;

// A file that cannot be opened gives an empty string, not an error. check_mutated then fails to
// find its search text and reports that.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the first occurrence of `from` is replaced, so it has to carry enough surrounding text to
// pick the right element. An empty `to` deletes the matched text.
struct Mutation {
  std::string from;
  std::string to;
  std::string reason;  // a part of what the check must say
};

// Writes `base` with one change, checks it, and returns what the check said.
std::string check_mutated(const std::string& base, const Mutation& m,
                          const std::function<std::string(const std::string&)>& check) {
  std::string text = read_text(base);
  const size_t at = text.find(m.from);
  // A search text that no longer occurs would leave the file unchanged and the case would test
  // nothing, so it counts as a failure. EXPECT is used because ASSERT needs a function returning
  // void; the early return then keeps replace() from getting npos.
  EXPECT_NE(at, std::string::npos) << m.from;
  if (at == std::string::npos) return "";
  text.replace(at, m.from.size(), m.to);
  // The process ID keeps test programs that run at the same time apart. Within one process the
  // name is reused, which works because each call removes its file before returning.
  const std::string path = testing::TempDir() + "mutated_" + std::to_string(getpid()) + ".xml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the check opens the path.
  std::ofstream(path) << text;
  const std::string said = check(path);
  std::remove(path.c_str());
  return said;
}

TEST(LoopbackProfiles, TheProjectsConfigurationsStayOnLoopback) {
  // An empty answer means the check has no objection; otherwise the answer is the reason for
  // refusing.
  for (const char* name : {"fastdds_loopback_udp.xml", "fastdds_discovery_client.xml", "fastdds_discovery_server.xml"}) {
    EXPECT_EQ(fastdds_profile_leaves_loopback(test_profile(name)), "") << name;
  }
  EXPECT_EQ(cyclonedds_config_leaves_loopback(test_profile("cyclonedds_loopback.xml")), "");
}

TEST(LoopbackProfiles, FastDdsProfilesThatCouldLeaveLoopbackAreRefused) {
  const std::string locator = "<locator><udpv4><address>127.0.0.1</address></udpv4></locator>";
  const Mutation cases[] = {
      {"<useBuiltinTransports>false", "<useBuiltinTransports>true", "keeps the built-in transports"},
      {"<useBuiltinTransports>false</useBuiltinTransports>", "", "keeps the built-in transports"},
      {"<address>127.0.0.1</address>\n        </interfaceWhiteList>",
       "<address>192.0.2.2</address>\n        </interfaceWhiteList>", "192.0.2.2 is not loopback"},
      {"<interfaceWhiteList>\n          <address>127.0.0.1</address>\n        </interfaceWhiteList>", "",
       "not UDPv4 limited to loopback"},
      {"<interfaceWhiteList>\n          <address>127.0.0.1</address>",
       "<interfaceWhiteList>\n          <interface>eth0</interface>", "interface eth0 is not lo"},
      {"<type>UDPv4</type>", "<type>SHM</type>", "not UDPv4 limited to loopback"},
      {"<userTransports>\n          <transport_id>udp_loopback</transport_id>\n        </userTransports>", "",
       "has no transport"},
      {"<initialPeersList>\n            " + locator,
       "<initialPeersList>\n            <locator><udpv4><address>10.1.2.3</address></udpv4></locator>",
       "10.1.2.3 is not loopback"},
      {"</initialPeersList>",
       "</initialPeersList><metatrafficMulticastLocatorList><locator><udpv4><address>239.255.0.1</address></udpv4>"
       "</locator></metatrafficMulticastLocatorList>",
       "multicast locator"},
      {"<defaultUnicastLocatorList>", "<multicastLocatorList>" + locator + "</multicastLocatorList><defaultUnicastLocatorList>",
       "multicast locator"},
      {"<udpv4><address>127.0.0.1</address></udpv4></locator>\n        </defaultUnicastLocatorList>",
       "<udpv6><address>::1</address></udpv6></locator>\n        </defaultUnicastLocatorList>", "<udpv6> locator"},
  };
  for (const Mutation& m : cases) {
    // Every case starts again from the unchanged profile, so exactly one change is responsible for
    // each answer.
    const std::string said = check_mutated(test_profile("fastdds_loopback_udp.xml"), m, fastdds_profile_leaves_loopback);
    // No reason in the table is empty, so an empty answer, meaning the changed profile was
    // accepted, fails here too.
    EXPECT_NE(said.find(m.reason), std::string::npos) << m.to << "\nsaid: " << said;
  }
  // The port in the search text selects the address that is paired with 11888. The reason stays
  // empty because check_mutated does not read it; the expected words are looked for below.
  const std::string server = check_mutated(
      test_profile("fastdds_discovery_client.xml"),
      {"<address>127.0.0.1</address><port>11888</port>", "<address>192.0.2.7</address><port>11888</port>", ""},
      fastdds_profile_leaves_loopback);
  EXPECT_NE(server.find("192.0.2.7 is not loopback"), std::string::npos) << server;
  // An unreadable file must give a message, since an empty answer would count as a pass.
  EXPECT_NE(fastdds_profile_leaves_loopback(test_profile("no_such_profile.xml")).find("cannot read"), std::string::npos);
}

TEST(LoopbackProfiles, CycloneConfigurationsThatCouldLeaveLoopbackAreRefused) {
  // Leaving out AllowMulticast has to be refused just like setting it to true. The case that adds
  // a second NetworkInterface keeps lo in place, which shows that one loopback interface does not
  // excuse another beside it. Removing the interfaces or the peer altogether is refused as well,
  // so absence never counts as loopback.
  const Mutation cases[] = {
      {"<AllowMulticast>false", "<AllowMulticast>true", "multicast is allowed"},
      {"<AllowMulticast>false</AllowMulticast>", "", "multicast is allowed"},
      {"name=\"lo\"", "name=\"eth0\"", "an interface other than lo"},
      {"<NetworkInterface name=\"lo\" />", "<NetworkInterface name=\"lo\" /><NetworkInterface autodetermine=\"true\" />",
       "an interface other than lo"},
      {"<Interfaces>\n        <NetworkInterface name=\"lo\" />\n      </Interfaces>", "", "no network interface chosen"},
      {"<Peer address=\"127.0.0.1\" />", "<Peer address=\"192.0.2.1\" />", "peer 192.0.2.1 is not loopback"},
      {"<Peer address=\"127.0.0.1\" />", "", "no discovery peer"},
  };
  for (const Mutation& m : cases) {
    const std::string said = check_mutated(test_profile("cyclonedds_loopback.xml"), m, cyclonedds_config_leaves_loopback);
    EXPECT_NE(said.find(m.reason), std::string::npos) << m.to << "\nsaid: " << said;
  }
}

}  // namespace
