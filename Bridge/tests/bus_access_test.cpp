// Who reaches the bridge on its bus. The bridge's participant is found on the configured
// domain under the host's name. With DDS Security, over shared memory and over UDP on
// loopback only: the robot's controller commands a device and its monitor reads the
// answers, while a participant without credentials, one holding another robot's
// certificate and a monitor trying to write requests reach no device; broken keys stop
// start-up with the line that names them; on UDP, a capture on the loopback interface
// holds no set-point in clear. The keys come from the test_keys fixture
// (support/make_test_keys.sh); devsim plays the devices.
//
// The secured controller and monitor are on the bus before the bridge starts, as a
// robot's programs waiting for it are. The order matters to the middleware: the
// participant whose key sorts lower begins the handshake, here the bridge, and it
// begins as soon as it hears of a participant. One that joins a running bridge has not
// yet heard of the bridge when its request comes, so it drops it and takes the request
// sent again; the reply to that one can cross the bridge's resend, and on a busy
// machine Fast DDS 3.1 then lets the handshake end on one side only, and the two never
// match (docs/security.md). When the bridge is the one that joins, the others have its
// announcement before its request, and the handshake needs no resend.
#include "ctl_output.h"
#include "loopback_profiles.h"
#include "sim_robot.h"

#include "base/json.h"
#include "dds/context.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// A folder of the test keys, such as "shm/controller".
std::string keys(const std::string& folder) { return std::string(BRIDGE_BINARY_DIR) + "/test-keys/" + folder; }
std::string profile_of(const std::string& folder) { return keys(folder) + "/profile.xml"; }

std::string printed(const ChildProcess& process) {
  std::string text;
  for (const std::string& line : process.lines()) text += line + "\n";
  return text;
}

// bridgectl, running, with `profile` as its Fast DDS profile (none: the environment's
// shared memory only); standard error among its lines.
std::unique_ptr<ChildProcess> start_ctl(const std::vector<std::string>& args, const std::string& profile) {
  ProcessOptions options;
  options.args = args;
  if (!profile.empty()) options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = profile;
  options.merge_stderr = true;
  return std::make_unique<ChildProcess>(built_program("tools/bridgectl/bridgectl"), options);
}

// The response of a finished call; null when none was printed.
Json::Value response_of(const ChildProcess& call) { return last_printed_sample(call.lines()); }

// The transport of a run: shared memory, or UDP on loopback only.
struct Bus {
  std::string name;          // folder of its keys under test-keys/
  std::string open_profile;  // for participants without credentials; empty: shared memory
};

void PrintTo(const Bus& bus, std::ostream* out) { *out << bus.name; }

const Bus kSharedMemory{"shm", ""};
const Bus kLoopback{"loopback", test_profile("fastdds_loopback_udp.xml")};

class BusTest : public ::testing::Test {
 protected:
  void start(const Bus& bus) {
    bus_ = bus;
    ASSERT_EQ(access(profile_of(bus_.name + "/bridge").c_str(), R_OK), 0)
        << "no test keys in " << keys("") << ": the ctest fixture test_keys makes them";
    if (!bus_.open_profile.empty()) {
      // Nothing starts unless every participant is kept on loopback.
      for (const std::string& profile :
           {bus_.open_profile, profile_of("loopback/bridge"), profile_of("loopback/controller"),
            profile_of("loopback/monitor"), profile_of("loopback/stranger")}) {
        ASSERT_EQ(fastdds_profile_leaves_loopback(profile), "") << profile;
      }
    }
    // A parameterised test's name holds a '/'.
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    folder_ = testing::TempDir() + "bus_access_" + std::to_string(getpid()) + "_" + test;
    mkdir(folder_.c_str(), 0755);
    prefix_ = "access" + std::to_string(getpid()) + "_" + test + "/";
  }

  // Joint_1 and Joint_2, and the bridge serving set-points on them with the profile of
  // `who` ("bridge": its keys; "": an open bus); with `poll`, PVC polled at 20 Hz too.
  // devsim plays the first `simulated` of them.
  void start_robot(const std::string& who, bool poll, Json::Value config = Json::Value(),
                   size_t simulated = 2) {
    devsim_ = start_devsim(std::vector<SimDevice>(devices_.begin(), devices_.begin() + simulated));
    config["topic_prefix"] = prefix_;
    config["devices"] = device_section(devices_);
    config["workers"].append(worker("PositionControlWorker", "position_control"));
    if (poll) config["workers"].append(worker("PVCStateWorker", "pvc_state", 20));
    const std::string profile = who.empty() ? bus_.open_profile : profile_of(bus_.name + "/" + who);
    std::map<std::string, std::optional<std::string>> env;
    if (!profile.empty()) env["FASTDDS_DEFAULT_PROFILES_FILE"] = profile;
    bridge_ = start_bridge(config, folder_, {}, env);
    ASSERT_TRUE(bridge_);
  }

  // A set-point for `target` from a participant with `profile`, started: it waits for
  // the bridge and sends the set-point again until it is answered or times out.
  std::unique_ptr<ChildProcess> start_set_point(const std::string& target, const std::string& position,
                                                const std::string& profile, const std::string& timeout_ms = "30000") {
    return start_ctl({"call", "position_control", target, "position=" + position, "reply_enable=true", "--prefix",
                      prefix_, "--timeout", timeout_ms},
                     profile);
  }

  std::string controller() const { return profile_of(bus_.name + "/controller"); }
  std::string monitor() const { return profile_of(bus_.name + "/monitor"); }

  void expect_answered(ChildProcess& call, const std::string& target, float position) {
    EXPECT_EQ(call.wait_exit(70s), 0) << printed(call);
    const Json::Value response = response_of(call);
    EXPECT_EQ(response["source"].asString(), target) << printed(call);
    EXPECT_EQ(response["status"].asString(), "OK") << printed(call);
    EXPECT_FLOAT_EQ(response["position"].asFloat(), position) << printed(call);
  }

  // Stops the bridge, then devsim; devsim's lines then hold its counts.
  void stop_robot() {
    EXPECT_EQ(stop_process(*bridge_), 0);
    EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
  }

  Bus bus_;
  std::vector<SimDevice> devices_ = {{"Joint_1", "MotorV2", "127.25.0.11"}, {"Joint_2", "MotorV2", "127.25.0.12"}};
  std::string folder_;
  std::string prefix_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
};

class SecureBus : public BusTest, public ::testing::WithParamInterface<Bus> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(SecureBus, ControllerCommandsADeviceAndAMonitorReadsTheAnswers) {
  // The controller, the monitor's reader and its rate meter wait for the bridge.
  auto call = start_set_point("Joint_2", "2.5", controller());
  auto monitor = start_ctl({"echo", "pvc_state", "--prefix", prefix_, "--timeout", "60000"}, this->monitor());
  auto rates = start_ctl({"hz", "pvc_state", "--prefix", prefix_, "--count", "1"}, this->monitor());
  ASSERT_NO_FATAL_FAILURE(start_robot("bridge", true));
  expect_answered(*call, "Joint_2", 2.5f);

  // The polled state, read by the monitor, shows the controller's set-point.
  const auto moved = [](const std::string& line) {
    const Json::Value state = printed_sample(line);
    return state["source"].asString() == "Joint_2" && state["position"].asFloat() == 2.5f;
  };
  EXPECT_TRUE(monitor->wait_for_lines(moved, 1, 40s)) << printed(*monitor);
  monitor->send_signal(SIGTERM);
  EXPECT_EQ(monitor->wait_exit(20s), 0) << printed(*monitor);

  // One report of rates, counted from the end of the monitor's handshake.
  EXPECT_EQ(rates->wait_exit(40s), 0) << printed(*rates);
  EXPECT_GE(rates->count_lines(" Hz, latency mean "), 1u) << printed(*rates);
  stop_robot();
}

TEST_P(SecureBus, OthersGetNoMatchAndNoDatagramReachesTheDevice) {
  // The robot's controller waits for the bridge with a set-point for Joint_2, which
  // answers only once the others are gone: its answer shows the bridge serving after them.
  auto call = start_set_point("Joint_2", "1.25", controller(), "60000");
  ASSERT_NO_FATAL_FAILURE(start_robot("bridge", false, Json::Value(), 1));
  // All three at once, each with time enough to match a bridge that would let it in.
  auto open = start_ctl({"call", "position_control", "Joint_1", "position=6.5", "--prefix", prefix_, "--timeout", "3000"},
                        bus_.open_profile);
  auto stranger = start_ctl(
      {"call", "position_control", "Joint_1", "position=6.5", "--prefix", prefix_, "--timeout", "3000"},
      profile_of(bus_.name + "/stranger"));
  auto monitor = start_ctl({"call", "position_control", "Joint_1", "position=6.5", "--prefix", prefix_, "--timeout", "3000"},
                           profile_of(bus_.name + "/monitor"));
  const std::string unserved = "(nothing serves " + prefix_ + "position_control)";
  for (ChildProcess* outsider : {open.get(), stranger.get()}) {
    EXPECT_EQ(outsider->wait_exit(30s), 3) << printed(*outsider);
    EXPECT_NE(printed(*outsider).find(unserved), std::string::npos) << printed(*outsider);
  }
  // A monitor's own permissions refuse it a request writer: status 1, and the role named
  // as denied (searched for in the whole output: the middleware's log, on the same pipe,
  // may run into the line).
  EXPECT_EQ(monitor->wait_exit(30s), 1) << printed(*monitor);
  EXPECT_NE(printed(*monitor).find("bridgectl: the permissions of this participant's role deny it writing " + prefix_ +
                                   "position_control/request: it may not send requests; call with the keys of a "
                                   "controller"),
            std::string::npos)
      << printed(*monitor);

  // The bus was there for the robot's own controller all along.
  auto joint_2 = start_devsim({devices_[1]});
  ASSERT_TRUE(joint_2);
  expect_answered(*call, "Joint_2", 1.25f);
  stop_robot();
  EXPECT_EQ(stop_process(*joint_2, SIGTERM), 0);
  const std::vector<std::string> lines = devsim_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "devsim: counts Joint_1 requests=0 replies=0 json_requests=0 json_replies=0 "
                      "fastbinary_requests=0 fastbinary_replies=0"),
            lines.end())
      << printed(*devsim_);
  const std::vector<std::string> late = joint_2->lines();
  EXPECT_TRUE(std::any_of(late.begin(), late.end(), [](const std::string& line) {
    const std::string counts = "devsim: counts Joint_2 requests=";
    return line.rfind(counts, 0) == 0 && line.rfind(counts + "0 ", 0) != 0;
  })) << printed(*joint_2);
}

INSTANTIATE_TEST_SUITE_P(Transports, SecureBus, ::testing::Values(kSharedMemory, kLoopback),
                         [](const ::testing::TestParamInfo<Bus>& info) {
                           return info.param.name == "shm" ? std::string("SharedMemory") : std::string("UdpOnLoopback");
                         });

// The bridge and bridgectl alike: no participant, and the file and the cause named.
TEST_F(BusTest, KeysThatCannotStartSecurityStopStartUp) {
  start(kSharedMemory);
  struct Case {
    std::string folder;
    std::string cause;  // the beginning of the line after "Cannot start DDS Security: "
  };
  const Case cases[] = {
      {"broken/missing_key", keys("broken/missing_key") + "/key.pem (private key): cannot read it: No such file or directory"},
      {"broken/expired", keys("broken/expired") + "/cert.pem (identity certificate): expired on 2020-01-02 00:00:00 UTC"},
      {"broken/tampered_permissions", keys("broken/tampered_permissions") +
                                          "/permissions.p7s (permissions): its signature does not verify against the "
                                          "permissions CA " +
                                          keys("broken/tampered_permissions") + "/permissions_ca.pem"},
      {"broken/readable_key", keys("broken/readable_key") + "/key.pem (private key): group or others may read or "
                                                             "write it: run chmod 600 " +
                                  keys("broken/readable_key") + "/key.pem"},
      {"broken/writable_folder", keys("broken/writable_folder") +
                                     "/key.pem (private key): others may replace it in its folder: run chmod o-w " +
                                     keys("broken/writable_folder")},
  };
  Json::Value config;
  config["devices"] = Json::objectValue;
  for (const Case& c : cases) {
    const std::string line = "Cannot start DDS Security: " + c.cause;
    auto bridge = launch_bridge(write_config(config, folder_), folder_, {},
                                {{"FASTDDS_DEFAULT_PROFILES_FILE", profile_of(c.folder)}});
    EXPECT_EQ(bridge->wait_exit(20s), 1) << printed(*bridge);
    // After the line that says what runs.
    std::vector<std::string> lines = bridge->lines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), 4u) << printed(*bridge);
    EXPECT_EQ(lines[0].rfind(line, 0), 0u) << printed(*bridge);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"Failed to create dds context", "Failed to initialize application.",
                                        "Bridge has been stopped."}));

    auto ctl = start_ctl({"call", "system_state", "Joint_1", "--timeout", "1000"}, profile_of(c.folder));
    EXPECT_EQ(ctl->wait_exit(20s), 1) << printed(*ctl);
    EXPECT_EQ(printed(*ctl).rfind("bridgectl: " + line, 0), 0u) << printed(*ctl);
  }
}

// "dds_security": "required": a profile without authentication, access control and
// encryption stops start-up with the line that names what is missing, before any
// participant; the bridge's own keys satisfy it.
TEST_F(BusTest, DemandedSecurityRefusesAParticipantWithoutIt) {
  start(kSharedMemory);
  struct Case {
    std::string profile;  // empty: none, the environment's shared memory only
    std::string line;     // the line after the one that says what runs; empty: it runs
  };
  const Case cases[] = {
      {"",
       "DDS Security is required (\"dds_security\": \"required\") but the participant profile has no authentication "
       "(dds.sec.auth.plugin), access control (dds.sec.access.plugin), encryption (dds.sec.crypto.plugin): set "
       "FASTDDS_DEFAULT_PROFILES_FILE to the profile.xml of the bridge's keys (make-keys.sh --install)"},
      {profile_of("shm/bridge"), ""},
  };
  Json::Value config;
  config["dds_security"] = "required";
  config["devices"] = Json::objectValue;
  for (const Case& c : cases) {
    Environment env;
    if (!c.profile.empty()) env["FASTDDS_DEFAULT_PROFILES_FILE"] = c.profile;
    auto bridge = launch_bridge(write_config(config, folder_), folder_, {}, env);
    if (c.line.empty()) {
      EXPECT_TRUE(wait_running(*bridge));
      EXPECT_EQ(stop_process(*bridge), 0) << printed(*bridge);
      continue;
    }
    EXPECT_EQ(bridge->wait_exit(20s), 1) << printed(*bridge);
    std::vector<std::string> lines = bridge->lines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, (std::vector<std::string>{c.line, "Failed to create dds context", "Failed to initialize application.",
                                               "Bridge has been stopped."}));
  }
}

// Permissions made before the bridge published its status grant it the request and
// response topics only: the bridge serves its controller without the status and says so
// once; bridgectl status says the status is not published.
TEST_F(BusTest, PermissionsFromBeforeTheStatusServeWithoutIt) {
  start(kSharedMemory);
  Json::Value config;
  config["dds_security"] = "required";
  ASSERT_NO_FATAL_FAILURE(start_robot("pre_status_bridge", false, config));
  auto call = start_set_point("Joint_2", "3.5", controller());
  expect_answered(*call, "Joint_2", 3.5f);

  auto status = start_ctl({"status", "--prefix", prefix_, "--timeout", "10000"}, controller());
  EXPECT_EQ(status->wait_exit(40s), 3) << printed(*status);
  EXPECT_NE(printed(*status).find("is on the bus but does not publish its status (its permissions deny it the status "
                                  "topic, or \"bridge_status\" is disabled: its log says which)"),
            std::string::npos)
      << printed(*status);
  stop_robot();
  const std::string warning = "The bridge runs without its status: access control denies it writing " + prefix_ +
                              "bridge_status. Grant it in the bridge's permissions";
  EXPECT_EQ(bridge_->count_lines(warning), 1u) << printed(*bridge_);
  EXPECT_EQ(bridge_->count_lines("DataWriter initialization failed"), 0u) << printed(*bridge_);
}

// Every RTPS datagram that crosses the loopback interface while it runs, through a raw
// packet socket (root in the test's own network namespace may open one).
class RtpsCapture {
 public:
  // False, with the reason, when no capture is possible here.
  bool start(std::string& why) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) {
      why = std::string("no packet socket: ") + std::strerror(errno);
      return false;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    timeval pause{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      why = std::string("cannot bind to lo: ") + std::strerror(errno);
      return false;
    }
    reader_ = std::thread([this] { read(); });
    return true;
  }

  ~RtpsCapture() {
    stop();
    if (fd_ >= 0) close(fd_);
  }

  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  size_t datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_.size();
  }

  bool contains(const std::string& bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(payloads_.begin(), payloads_.end(),
                       [&](const std::string& payload) { return payload.find(bytes) != std::string::npos; });
  }

 private:
  void read() {
    constexpr size_t kMaxBytes = 256u << 20;
    size_t total = 0;
    std::string packet(65536, '\0');
    while (!stop_ && total < kMaxBytes) {
      const ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
      if (n < 20) continue;
      const size_t header = (static_cast<unsigned char>(packet[0]) & 0x0f) * 4u;
      if (packet[9] != IPPROTO_UDP || static_cast<size_t>(n) < header + 8 + 4) continue;
      const std::string payload = packet.substr(header + 8, static_cast<size_t>(n) - header - 8);
      if (payload.compare(0, 4, "RTPS") != 0) continue;
      total += payload.size();
      std::lock_guard<std::mutex> lock(mutex_);
      payloads_.push_back(payload);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

// The set-point's value as the request and the response carry it (CDR, little-endian).
std::string float_bytes(float value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

TEST_F(BusTest, LoopbackCaptureHoldsTheSetPointInClearOnlyWithoutSecurity) {
  start(kLoopback);
  const float value = 2718.28f;
  const std::string secret = float_bytes(value);
  for (const std::string who : {"", "bridge"}) {
    const bool secure = !who.empty();
    SCOPED_TRACE(secure ? "with security" : "without security");
    RtpsCapture capture;
    std::string why;
    if (!capture.start(why)) GTEST_SKIP() << why;
    auto call = start_set_point("Joint_2", "2718.28", secure ? controller() : bus_.open_profile);
    ASSERT_NO_FATAL_FAILURE(start_robot(who, false));
    expect_answered(*call, "Joint_2", value);
    // When the call found no bridge, what the bridge said of the bus.
    if (call->wait_exit() != 0) ADD_FAILURE() << "the bridge printed:\n" << printed(*bridge_);
    stop_robot();
    capture.stop();
    EXPECT_GT(capture.datagrams(), 0u);
    EXPECT_EQ(capture.contains(secret), !secure) << (secure ? "with" : "without") << " security";
  }
}

// "dds_domain" puts the bridge on a domain of its own, where bridgectl --domain finds
// it; its participant carries the host's name.
TEST_F(BusTest, BridgeServesItsConfiguredDomainUnderTheHostsName) {
  start(kSharedMemory);
  Json::Value config;
  config["dds_domain"] = 7;
  ASSERT_NO_FATAL_FAILURE(start_robot("", false, config));

  auto peer = orvek::dds::Context::create(7, "peer");
  ASSERT_TRUE(peer);
  const std::string name = orvek::dds::participant_name_on_this_host("talvex-bridge");
  std::vector<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::find(names.begin(), names.end(), name) == names.end() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    names = peer->participant()->get_participant_names();
  }
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << ::testing::PrintToString(names);

  auto elsewhere = start_ctl(
      {"call", "position_control", "Joint_1", "position=1", "--prefix", prefix_, "--timeout", "1500"}, "");
  EXPECT_EQ(elsewhere->wait_exit(30s), 3) << printed(*elsewhere);
  auto call = start_ctl({"call", "position_control", "Joint_1", "position=1", "reply_enable=true", "--prefix", prefix_,
                         "--domain", "7", "--timeout", "20000"},
                        "");
  expect_answered(*call, "Joint_1", 1.0f);
  stop_robot();
}

}  // namespace
