// devsim, the simulated motor drivers and encoders, on 127.0.3.60 to 127.0.3.119.

#include "base/json.h"
#include "devices/device_instance.h"
#include "devices/udp.h"
#include "patient_device.h"
#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Clock = std::chrono::steady_clock;

// Runs the devsim program as a child process, talks to its simulated devices over UDP and checks
// both their replies and the text devsim prints. A test starts devsim and waits for its ready
// lines, exchanges requests through a Link or through the bridge's own device classes, then stops
// it with a signal. The request and reply counts are read after that exit. Tests use separate
// loopback addresses, so that one devsim does not meet another's sockets.
const std::string kReadOut("\x1a", 1);

// Returns once devsim has printed one ready line for each of the given number of devices, so a
// request sent afterwards finds a bound socket. If that takes over 10s the test is marked failed
// but goes on, because a function that returns a value cannot use a fatal assertion. Standard
// error is merged in, so complaints show up among the lines too.
std::unique_ptr<ChildProcess> start_devsim(const std::vector<std::string>& args, size_t devices) {
  test_support::ProcessOptions options;
  options.args = args;
  options.merge_stderr = true;
  auto devsim = std::make_unique<ChildProcess>(test_support::built_program("tools/devsim/devsim"), options);
  const bool ready = devsim->wait_for_lines(
      [](const std::string& line) { return line.rfind("devsim: ready ", 0) == 0; }, devices, 10s);
  EXPECT_TRUE(ready) << "devsim did not get ready";
  return devsim;
}

// Stops devsim as a test harness would and returns what it printed.
std::vector<std::string> stop(ChildProcess& devsim, int signal = SIGTERM) {
  devsim.send_signal(signal);
  // The exit is awaited before the lines are read, because the counts that callers look for are
  // printed on the way out. An exit status other than 0 fails the test.
  EXPECT_EQ(devsim.wait_exit(10s), 0);
  return devsim.lines();
}

// Compares whole lines, so a counts line with one more field or another number does not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A client that waits long enough not to depend on the machine's load.
class Link {
 public:
  // The default ports are those devsim serves when its command line names none; a test that sets
  // others has to pass them here.
  Link(const std::string& ip, unsigned short json_port = 2333, unsigned short fastbinary_port = 2335)
      : json_(orvek::udp::create_client(ip, json_port, 300000)),
        binary_(orvek::udp::create_client(ip, fastbinary_port, 300000)) {}

  std::optional<std::string> json(const std::string& request) { return exchange(*json_, request); }
  std::optional<std::string> binary(const std::string& request) { return exchange(*binary_, request); }

 private:
  static std::optional<std::string> exchange(orvek::udp::Client& client, const std::string& request) {
    char buffer[2048];
    const std::int32_t count = client.sendrecv(request.data(), request.size(), buffer, sizeof buffer);
    // A negative count, no reply, becomes nullopt, while an empty datagram becomes an empty
    // string. The truncation test needs the two kept apart.
    if (count < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(count));
  }

  std::shared_ptr<orvek::udp::Client> json_;
  std::shared_ptr<orvek::udp::Client> binary_;
};

// Reads four bytes, most significant first: 3f c0 00 00 gathers into 0x3fc00000, which is 1.5. The
// bits are copied with memcpy because reading them through a float pointer would break the
// aliasing rules. The caller must have checked that offset + 4 bytes are there.
float big_endian_float(const std::string& bytes, size_t offset) {
  std::uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + i]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

struct Step {
  const char* request;
  const char* reply;
};

void run_steps(Link& link, const std::vector<Step>& steps) {
  for (const Step& step : steps) EXPECT_EQ(link.json(step.request).value_or("<none>"), step.reply) << step.request;
}

TEST(Devsim, MotorAnswersEveryDocumentFromItsJointModel) {
  auto devsim = start_devsim({"--device", "m=MotorV2@127.0.3.60"}, 1);
  Link link("127.0.3.60");
  // A position set point is reached at once and its feed-forward values become the measured
  // velocity and current. A current set point keeps the position at 1.5 and brings the velocity
  // back to 0. The state repeats the control word, here 15, and setting three gains leaves the two
  // current gains as they were. With reply_enable false only the status comes back, yet the set
  // point holds.
  run_steps(link, {
      {R"({"method":"GET","reqTarget":"/state"})",
       R"({"control_word":0,"mode_of_operation":0,"state":0,"status":"OK"})"},
      {R"({"current":true,"method":"GET","position":true,"reqTarget":"/measured","velocity":true})",
       R"({"current":0.0,"position":0.0,"status":"OK","velocity":0.0})"},
      {R"({"method":"GET","reqTarget":"/pid_param_imm"})",
       R"({"control_current_ki_imm":0.05,"control_current_kp_imm":1.2,"control_position_kp_imm":20.0,)"
       R"("control_velocity_ki_imm":0.01,"control_velocity_kp_imm":0.5,"status":"OK"})"},
      {R"({"current_ff":0.1,"method":"SET","position":1.5,"reply_enable":true,"reqTarget":"/position_control","velocity_ff":0.25})",
       R"({"current":0.1,"current_id":1,"position":1.5,"status":"OK","velocity":0.25})"},
      {R"({"current":false,"method":"GET","position":false,"reqTarget":"/measured","velocity":false})",
       R"({"current":0.1,"position":1.5,"status":"OK","velocity":0.25})"},
      {R"({"current":-0.75,"method":"SET","reply_enable":false,"reqTarget":"/current_control"})", R"({"status":"OK"})"},
      {R"({"current":true,"method":"GET","position":true,"reqTarget":"/measured","velocity":true})",
       R"({"current":-0.75,"position":1.5,"status":"OK","velocity":0.0})"},
      {R"({"current":2.0,"method":"SET","reply_enable":true,"reqTarget":"/current_control"})",
       R"({"current":2.0,"current_id":3,"position":1.5,"status":"OK","velocity":0.0})"},
      {R"({"control_word":15,"method":"SET","reqTarget":"/control_word"})", R"({"status":"OK"})"},
      {R"({"method":"SET","mode_of_operation":8,"reqTarget":"/mode_of_operation"})", R"({"status":"OK"})"},
      {R"({"method":"GET","reqTarget":"/state"})",
       R"({"control_word":15,"mode_of_operation":8,"state":15,"status":"OK"})"},
      {R"({"control_position_kp_imm":30.0,"control_velocity_ki_imm":0.02,"control_velocity_kp_imm":0.7,"method":"SET","reqTarget":"/pid_param_imm"})",
       R"({"status":"OK"})"},
      {R"({"method":"GET","reqTarget":"/pid_param_imm"})",
       R"({"control_current_ki_imm":0.05,"control_current_kp_imm":1.2,"control_position_kp_imm":30.0,)"
       R"("control_velocity_ki_imm":0.02,"control_velocity_kp_imm":0.7,"status":"OK"})"},
      {R"({"method":"GET","reqTarget":"/nowhere"})", R"({"status":"Unsupported"})"},
      {R"({"method":"PUT","reqTarget":"/state"})", R"({"status":"Unsupported"})"},
      {R"({"control_word":[1],"method":"SET","reqTarget":"/control_word"})", R"({"status":"Bad request"})"},
      {"not json", R"({"status":"Bad request"})"},
      {"1", R"({"status":"Bad request"})"},
  });

  const auto read_out = link.binary(kReadOut);
  ASSERT_TRUE(read_out);
  // One leading byte and three floats of four bytes make 13. In order they are position, velocity
  // and current, here as the last current set point of 2.0 left them, so both protocols read the
  // same joint.
  ASSERT_EQ(read_out->size(), 13u);
  EXPECT_EQ(big_endian_float(*read_out, 1), 1.5f);
  EXPECT_EQ(big_endian_float(*read_out, 5), 0.0f);
  EXPECT_EQ(big_endian_float(*read_out, 9), 2.0f);
  EXPECT_FALSE(link.binary("\x1b")) << "only the read-out command is answered";
  // Two commands in one datagram are not split up: the request as a whole must be the single
  // command byte.
  EXPECT_FALSE(link.binary(kReadOut + kReadOut));

  const auto lines = stop(*devsim);
  // The 18 steps above were all answered, refusals included, and of the three binary requests only
  // the first was. That gives 18 + 3 = 21 requests and 18 + 1 = 19 replies, so ignored requests
  // still count as received.
  EXPECT_TRUE(has_line(lines, "devsim: counts m requests=21 replies=19 json_requests=18 json_replies=18 "
                              "fastbinary_requests=3 fastbinary_replies=1"));
}

TEST(Devsim, EncoderAnswersItsAngleAndRefusesSetPoints) {
  auto devsim = start_devsim({"--device", "e=Encoder@127.0.3.61"}, 1);
  Link link("127.0.3.61");
  run_steps(link, {
      {R"({"method":"GET","reqTarget":"/measured"})", R"({"angle":45.0,"radian":0.785398,"status":"OK"})"},
      {R"({"method":"GET","reqTarget":"/state"})", R"({"state":0,"status":"OK"})"},
      {R"({"current":1.0,"method":"SET","reply_enable":true,"reqTarget":"/current_control"})",
       R"({"status":"Unsupported"})"},
      {R"({"method":"GET","reqTarget":"/pid_param_imm"})", R"({"status":"Unsupported"})"},
  });
  const auto read_out = link.binary(kReadOut);
  ASSERT_TRUE(read_out);
  ASSERT_EQ(read_out->size(), 13u);
  // Unlike 1.5 and 2.0, this angle, 45 degrees in radians, has no exact float form, so it is
  // compared with a small tolerance.
  EXPECT_FLOAT_EQ(big_endian_float(*read_out, 1), 0.785398f);
}

TEST(Devsim, ServesTheDevicesOfABridgeConfiguration) {
  // The process ID in the name keeps test processes running at the same time from writing each
  // other's file.
  const std::string path = testing::TempDir() + "devsim_config_" + std::to_string(getpid()) + ".json";
  {
    // The inner block closes the stream, so the whole text is on disk before devsim opens it.
    std::ofstream out(path);
    out << R"({
      "protocol_json_port": 2343,
      "protocol_fastbinary_port": 2345,
      "devices": {
        "hip": {"type": "MotorV2", "ip": "127.0.3.62"},
        "knee_encoder": {"type": "Encoder", "ip": "127.0.3.63"},
        "IMU": {"type": "IMU", "serial_port": "/dev/null", "baud_rate": 115200, "sleep_microseconds": 1000}
      },
      "workers": []
    })";
  }
  // Two ready lines are expected for three devices: the IMU entry has a serial port instead of an
  // address, and devsim passes over it without a word.
  auto devsim = start_devsim({"--config", path}, 2);
  // The file can go now, since the ready lines already carry the ports read from it.
  std::remove(path.c_str());
  const auto ready = devsim->lines();
  EXPECT_EQ(ready, (std::vector<std::string>{"devsim: ready hip MotorV2 127.0.3.62 json=2343 fastbinary=2345",
                                             "devsim: ready knee_encoder Encoder 127.0.3.63 json=2343 fastbinary=2345"}));

  // The bridge's own devices, from entries completed as the bridge completes them; they
  // wait longer than the bridge's, since devsim's answers may be held up on a loaded machine.
  const auto create = [](const char* name, const char* type, const char* ip) {
    Json::Value entry;
    entry["type"] = type;
    entry["ip"] = ip;
    entry["protocol_json_port"] = 2343;
    entry["protocol_fastbinary_port"] = 2345;
    return test_support::create_udp_device(name, entry);
  };
  const auto hip = create("hip", "MotorV2", "127.0.3.62");
  const auto knee = create("knee_encoder", "Encoder", "127.0.3.63");
  ASSERT_TRUE(hip && knee);
  EXPECT_EQ(hip->sendrecv(R"({"current_ff":0.0,"method":"SET","position":-0.5,"reply_enable":true,)"
                          R"("reqTarget":"/position_control","velocity_ff":0.0})",
                          UDPProtocol::Json),
            R"({"current":0.0,"current_id":1,"position":-0.5,"status":"OK","velocity":0.0})");
  // The position was set over JSON and is read back on the other port, so this also checks that
  // the two ports share one joint.
  const std::string read_out = hip->sendrecv(kReadOut, UDPProtocol::FastBinary);
  ASSERT_EQ(read_out.size(), 13u);
  EXPECT_EQ(big_endian_float(read_out, 1), -0.5f);
  EXPECT_EQ(knee->sendrecv(R"({"method":"GET","reqTarget":"/measured"})", UDPProtocol::Json),
            R"({"angle":45.0,"radian":0.785398,"status":"OK"})");

  const auto lines = stop(*devsim);
  EXPECT_TRUE(has_line(lines, "devsim: counts hip requests=2 replies=2 json_requests=1 json_replies=1 "
                              "fastbinary_requests=1 fastbinary_replies=1"));
  EXPECT_TRUE(has_line(lines, "devsim: counts knee_encoder requests=1 replies=1 json_requests=1 json_replies=1 "
                              "fastbinary_requests=0 fastbinary_replies=0"));
  // The stopped line comes last, after the counts, so its presence shows that the shutdown ran to
  // its end.
  EXPECT_EQ(lines.back(), "devsim: stopped");
}

TEST(Devsim, InjectsFaultsByRequestCount) {
  struct Case {
    std::vector<std::string> faults;
    bool binary;
    const char* outcomes;  // per request: r = answered, - = no reply, m = malformed reply
  };
  // A number n hits every nth request: a drop of 2 gives r-r-, a malformed of 3 spoils only the
  // third of four. In the last case the device's own fault settings replace the general drop of
  // all, so request 3 is lost and request 4 is spoilt.
  const Case cases[] = {
      {{"--drop", "2"}, false, "r-r-"},
      {{"--drop", "all"}, false, "----"},
      {{"--malformed", "2"}, false, "rmrm"},
      {{"--malformed", "3"}, true, "rrmr"},
      {{"--drop", "all", "--fault", "m:drop=3,malformed=4"}, false, "rr-m"},
  };
  const std::string state = R"({"method":"GET","reqTarget":"/state"})";
  int address = 70;
  for (const Case& c : cases) {
    // Each case gets an address of its own, so a late datagram from the previous devsim cannot be
    // taken for a reply in this one.
    const std::string ip = "127.0.3." + std::to_string(address++);
    std::vector<std::string> args = {"--device", "m=MotorV2@" + ip};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    auto devsim = start_devsim(args, 1);
    Link link(ip);
    std::string seen;
    for (int i = 0; i < 4; ++i) {
      const auto reply = c.binary ? link.binary(kReadOut) : link.json(state);
      // A binary reply is judged by its length and a JSON one by whether it parses to an object;
      // the values inside are left to the motor test.
      const bool well_formed = reply && (c.binary ? reply->size() == 13 : Json::parse_string(*reply).isObject());
      seen += !reply ? '-' : well_formed ? 'r' : 'm';
    }
    EXPECT_EQ(seen, c.outcomes) << testing::PrintToString(c.faults);
    // A malformed reply was still sent and counts as one: rr-m means 4 requests and 3 replies.
    const long replies = std::count_if(seen.begin(), seen.end(), [](char o) { return o != '-'; });
    const std::string json_counts = c.binary ? "json_requests=0 json_replies=0" : "json_requests=4 json_replies=" + std::to_string(replies);
    const std::string binary_counts = c.binary ? "fastbinary_requests=4 fastbinary_replies=" + std::to_string(replies)
                                               : "fastbinary_requests=0 fastbinary_replies=0";
    // Stops with SIGINT where the other tests use SIGTERM, so both signals must give exit status 0
    // and the counts.
    EXPECT_TRUE(has_line(stop(*devsim, SIGINT), "devsim: counts m requests=4 replies=" + std::to_string(replies) +
                                                    " " + json_counts + " " + binary_counts))
        << testing::PrintToString(c.faults);
  }
}

TEST(Devsim, TruncatesEveryReply) {
  struct Case {
    std::vector<std::string> args;
    const char* json_reply;
    size_t binary_size;
  };
  // The number is how many bytes are cut from the end. Cutting 14 removes the whole status member
  // and the closing brace from the JSON text, and more than the 13 bytes of the binary reply,
  // which then arrives as an empty datagram. A cut beyond the length stops at empty.
  const Case cases[] = {
      {{"--truncate", "1"}, R"({"control_word":0,"mode_of_operation":0,"state":0,"status":"OK")", 12},
      {{"--fault", "m:truncate=14"}, R"({"control_word":0,"mode_of_operation":0,"state":0,)", 0},
      {{"--truncate", "5000"}, "", 0},
  };
  int address = 82;
  for (const Case& c : cases) {
    const std::string ip = "127.0.3." + std::to_string(address++);
    std::vector<std::string> args = {"--device", "m=MotorV2@" + ip};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto devsim = start_devsim(args, 1);
    Link link(ip);
    // Asks twice because the cut applies to every reply, not just to the first.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(link.json(R"({"method":"GET","reqTarget":"/state"})").value_or("<none>"), c.json_reply);
      EXPECT_EQ(link.binary(kReadOut).value_or("<none>").size(), c.binary_size);
    }
    stop(*devsim);
  }
}

TEST(Devsim, DelayedDeviceMissesTheBridgeTimeout) {
  auto devsim = start_devsim({"--device", "slow=MotorV2@127.0.3.80", "--device", "quick=MotorV2@127.0.3.81",
                              "--fault", "slow:delay=60"},
                             2);
  const std::string state = R"({"method":"GET","reqTarget":"/state"})";
  const auto start = Clock::now();
  EXPECT_TRUE(Link("127.0.3.80").json(state));
  // The delay is 60 ms; the bound of 50 leaves room for timer rounding. There is no upper bound,
  // which a loaded machine could break.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 50);

  // The slow device waits as long as the bridge does; the quick one longer, since this
  // process's answers may be held up on a loaded machine.
  Json::Value entry;
  entry["type"] = "MotorV2";
  entry["protocol_json_port"] = 2333;
  entry["protocol_fastbinary_port"] = 2335;
  entry["ip"] = "127.0.3.81";
  const auto quick = test_support::create_udp_device("quick", entry);
  testing::internal::CaptureStdout();
  entry["ip"] = "127.0.3.80";
  const auto slow = DeviceInstance::create_by_json("slow", entry);
  ASSERT_TRUE(slow && quick);
  // The bridge's device reports a timeout as an empty string, although devsim does answer this
  // request later.
  EXPECT_EQ(slow->sendrecv(state, UDPProtocol::Json), "");
  EXPECT_NE(quick->sendrecv(state, UDPProtocol::Json), "");
  testing::internal::GetCapturedStdout();
  const auto lines = stop(*devsim);
  EXPECT_TRUE(has_line(lines, "devsim: counts quick requests=1 replies=1 json_requests=1 json_replies=1 "
                              "fastbinary_requests=0 fastbinary_replies=0"));
}

TEST(Devsim, RefusesBadCommandLines) {
  // Covers missing and incomplete options, an unknown device type, addresses that are not loopback
  // or not complete, empty and repeated names, ports and fault values out of range, faults for
  // unknown devices, a missing configuration and stray words.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--device"},
      {"--device", "m"},
      {"--device", "m=Motor@127.0.3.90"},
      {"--device", "m=MotorV2@10.1.2.3"},
      {"--device", "m=MotorV2@127.0.3"},
      {"--device", "=MotorV2@127.0.3.90"},
      {"--device", "m=MotorV2@127.0.3.90", "--device", "m=Encoder@127.0.3.91"},
      {"--device", "m=MotorV2@127.0.3.90", "--json-port", "70000"},
      {"--device", "m=MotorV2@127.0.3.90", "--fastbinary-port", "-1"},
      {"--device", "m=MotorV2@127.0.3.90", "--drop", "often"},
      {"--device", "m=MotorV2@127.0.3.90", "--delay", "all"},
      {"--device", "m=MotorV2@127.0.3.90", "--truncate", "-1"},
      {"--device", "m=MotorV2@127.0.3.90", "--fault", "m:truncate=x"},
      {"--device", "m=MotorV2@127.0.3.90", "--fault", "nobody:drop=1"},
      {"--device", "m=MotorV2@127.0.3.90", "--fault", "m:speed=3"},
      {"--device", "m=MotorV2@127.0.3.90", "--fault", "m"},
      {"--config", "/nonexistent/bridge_config.json"},
      {"--device", "m=MotorV2@127.0.3.90", "--verbose", "yes"},
      {"stray"},
  };
  for (const auto& args : cases) {
    test_support::ProcessOptions options;
    options.args = args;
    options.merge_stderr = true;
    ChildProcess devsim(test_support::built_program("tools/devsim/devsim"), options);
    // No signal is sent: devsim must give up by itself, with status 2 for a command line it cannot
    // use.
    EXPECT_EQ(devsim.wait_exit(10s), 2) << testing::PrintToString(args);
    const auto lines = devsim.lines();
    // Fatal, because the next line reads the first element. Exactly one line also means that no
    // device was announced as ready before the refusal.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(args);
    EXPECT_EQ(lines[0].rfind("devsim: ", 0), 0u) << lines[0];
  }
}

// This command line is well formed, so the failure comes from binding and has status 1, not the 2
// of a refused command line. The exact output shows that device a, bound first, is not announced
// as ready when b fails.
TEST(Devsim, TwoDevicesOnOneAddressCannotStart) {
  test_support::ProcessOptions options;
  options.args = {"--device", "a=MotorV2@127.0.3.92", "--device", "b=Encoder@127.0.3.92"};
  options.merge_stderr = true;
  ChildProcess devsim(test_support::built_program("tools/devsim/devsim"), options);
  EXPECT_EQ(devsim.wait_exit(10s), 1);
  EXPECT_EQ(devsim.lines(),
            std::vector<std::string>{"devsim: cannot bind b to 127.0.3.92:2333: Address already in use"});
}

}  // namespace
