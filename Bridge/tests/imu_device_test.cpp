/*
 * Exercises the IMU device from its JSON entry through creation and sendrecv, and compares the
 * reply documents as text. The bytes come from one of two sources: a running simulator for streams
 * with real timing, or a PtyPair into which the test writes exact frames built with frame_text.
 * Three outcomes are told apart throughout: the values document, kErrorDocument when the line is
 * open but gave no good frame, and an empty string when the line is gone. Output capture, open
 * descriptors and signal handlers belong to the whole process, so tests that touch them must end
 * or restore them before the next one runs.
 */
#include "devices/imu_device.h"

#include "base/json.h"
#include "base/wall_clock.h"
#include "frame_encoder.h"
#include "pty_pair.h"
#include "sim_robot.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Imusim;
using test_support::PtyPair;
using test_support::start_imusim;

// A stable name for a terminal, as udev makes them under /dev/serial/by-id: a symbolic
// link (under /dev, where a port path must lie) that can be pointed at another
// terminal, removed with the test.
class StableName {
 public:
  // Only composes the path; no link exists until point_at, so a test can start with the name
  // absent. The process id keeps test programs running side by side apart, but two objects with
  // the same stem in one process share one path.
  explicit StableName(const std::string& stem) : path_("/dev/shm/" + stem + "_" + std::to_string(getpid())) {}
  ~StableName() { unlink(path_.c_str()); }
  // A copy would remove the link in its destructor while the other object still relies on it.
  StableName(const StableName&) = delete;
  StableName& operator=(const StableName&) = delete;

  // The old link goes first because symlink fails with EEXIST on an existing name. A failing
  // unlink is ignored, as it is the normal case on the first call; for a moment between the two
  // calls the name does not exist.
  bool point_at(const std::string& target) const {
    unlink(path_.c_str());
    return symlink(target.c_str(), path_.c_str()) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A valid entry to start from: tests for refusals change or remove a single member, so the outcome
// can be put down to that member. The pause is the wait that goes with each read attempt, so with
// five attempts 100000 makes a fruitless exchange last about half a second.
Json::Value imu_entry(const std::string& port, int sleep_us) {
  Json::Value entry(Json::objectValue);
  entry["type"] = "IMU";
  entry["serial_port"] = port;
  entry["baud_rate"] = 921600;
  entry["sleep_microseconds"] = sleep_us;
  return entry;
}

// Creation prints the configuration's lines; they are kept off the test output.
std::shared_ptr<DeviceInstance> create_quietly(const Json::Value& entry, std::string* out = nullptr,
                                               std::string* err = nullptr) {
  // Google Test allows one capture of each stream at a time, so this must not be called while the
  // caller has a capture of its own running. Tests that capture the output of exchanges start
  // doing so after creation.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto device = DeviceInstance::create_by_json("imu_0", entry);
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  // The captures have already ended here whether or not the caller wants the text; a null pointer
  // just drops it.
  if (out) *out = o;
  if (err) *err = e;
  return device;
}

// The member texts of a compact one-level document, by key.
std::map<std::string, std::string> members(const std::string& document) {
  // Splits at every comma and knows nothing of quoting or nesting, so it suits only flat documents
  // whose strings hold no comma. Text that is not enclosed in braces, such as the empty reply of a
  // failed exchange, gives an empty map, and a lookup with [] then yields an empty string.
  std::map<std::string, std::string> result;
  if (document.size() < 2 || document.front() != '{' || document.back() != '}') return result;
  size_t start = 1;
  while (start < document.size() - 1) {
    size_t end = document.find(',', start);
    // The last member has no comma after it and ends at the closing brace.
    if (end == std::string::npos) end = document.size() - 1;
    const std::string member = document.substr(start, end - start);
    const size_t colon = member.find("\":");
    // For the member "roll":1.5 the quote and colon are found at index 5, so the key is the 4
    // characters from index 1 and the value starts at index 7. Values stay as written, which is
    // why a string keeps its quotes and 1.0 differs from 1.
    if (member.size() > 1 && colon != std::string::npos) result[member.substr(1, colon - 1)] = member.substr(colon + 2);
    start = end + 1;
  }
  return result;
}

// Temperature is 0.0 here but a whole number in a decoded document, so an error cannot pass for a
// frame of zeros even apart from the status.
const std::string kErrorDocument =
    R"({"acceleration_x":0.0,"acceleration_y":0.0,"acceleration_z":0.0,"frame_type":"HI91",)"
    R"("gyroscope_x":0.0,"gyroscope_y":0.0,"gyroscope_z":0.0,"magnetometer_x":0.0,"magnetometer_y":0.0,)"
    R"("magnetometer_z":0.0,"pitch":0.0,"pressure":0.0,"quaternion_w":0.0,"quaternion_x":0.0,)"
    R"("quaternion_y":0.0,"quaternion_z":0.0,"roll":0.0,"status":"Error","sync_time":0.0,"system_time_ms":0,)"
    R"("temperature":0.0,"yaw":0.0})";

// The document for imusim's default values; system_time_ms varies by frame.
std::string default_document(const std::string& system_time_ms) {
  // Called with the time taken out of the reply itself, it checks every member but that one;
  // called with a known number, it also checks which frame was answered. An error document or an
  // empty reply never matches, whatever time is passed.
  return R"({"acceleration_x":0.01,"acceleration_y":-0.02,"acceleration_z":0.98,"frame_type":"HI91",)"
         R"("gyroscope_x":0.5,"gyroscope_y":-0.3,"gyroscope_z":1.5,"magnetometer_x":12.5,"magnetometer_y":-7.5,)"
         R"("magnetometer_z":40.0,"pitch":-2.25,"pressure":101325.0,"quaternion_w":0.5,"quaternion_x":0.5,)"
         R"("quaternion_y":0.5,"quaternion_z":0.5,"roll":1.5,"status":"OK","sync_time":1.5,"system_time_ms":)" +
         system_time_ms + R"(,"temperature":25,"yaw":90.5})";
}

// Counts on the steady clock, so setting the system time cannot distort a bound. The result is cut
// to whole milliseconds: 499.9 ms gives 499 and fails a lower bound of 500.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ImuDevice, ReportsTheSimulatorsValues) {
  const Imusim sim = start_imusim({"--rate", "100"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 50000));
  ASSERT_TRUE(device);
  // Frames come about every 10 ms and each attempt goes with a 50 ms pause, so several exchanges
  // in a row must each find a complete frame, not just the first one after opening.
  for (int i = 0; i < 3; ++i) {
    const std::string reply = device->sendrecv("1", UDPProtocol::Json);
    const std::string system_time = members(reply)["system_time_ms"];
    EXPECT_EQ(reply, default_document(system_time));
    EXPECT_GE(Json::parse_string(reply)["system_time_ms"].asUInt(), 1000u);
  }
}

TEST(ImuDevice, ValuesFollowTheSimulatorsOptions) {
  const Imusim sim = start_imusim({"--temperature", "-12", "--pressure", "95000.5", "--system-time", "3000000000",
                                   "--euler", "10,20,-30", "--acc", "0,0,-1", "--quat", "1,0,0,0"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 50000));
  ASSERT_TRUE(device);
  const std::string reply = device->sendrecv("1", UDPProtocol::Json);
  auto m = members(reply);
  EXPECT_EQ(m["status"], "\"OK\"") << reply;
  // Temperature is written as a whole number, without the ".0" that whole values of the other
  // measurements get.
  EXPECT_EQ(m["temperature"], "-12");
  EXPECT_EQ(m["pressure"], "95000.5");
  EXPECT_EQ(m["roll"], "10.0");
  EXPECT_EQ(m["pitch"], "20.0");
  EXPECT_EQ(m["yaw"], "-30.0");
  EXPECT_EQ(m["acceleration_z"], "-1.0");
  EXPECT_EQ(m["quaternion_w"], "1.0");
  EXPECT_EQ(m["quaternion_x"], "0.0");
  const Json::Value doc = Json::parse_string(reply);
  EXPECT_GE(doc["system_time_ms"].asUInt(), 3000000000u);  // unsigned, beyond the signed range
  // Without a decimal point the counter is known to be written as an integer, not as a
  // floating-point number that happens to be whole.
  EXPECT_EQ(m["system_time_ms"].find('.'), std::string::npos);
}

TEST(ImuDevice, SyncTimeIsReportedInSeconds) {
  // The option is in milliseconds, so 1500 becomes 1.5. The last case, 65535, is the top of an
  // unsigned 16-bit number: read as signed it would come out negative.
  const std::pair<const char*, const char*> cases[] = {{"1500", "1.5"}, {"250", "0.25"}, {"0", "0.0"}, {"65535", "65.535"}};
  for (const auto& [sync_time, seconds] : cases) {
    const Imusim sim = start_imusim({"--sync-time", sync_time});
    ASSERT_FALSE(sim.port.empty());
    auto device = create_quietly(imu_entry(sim.port, 50000));
    ASSERT_TRUE(device);
    const std::string reply = device->sendrecv("1", UDPProtocol::Json);
    EXPECT_EQ(members(reply)["sync_time"], seconds) << reply;
  }
}

struct ItemsCase {
  const char* items;
  std::map<std::string, std::string> expected;  // every other value is zero
};

TEST(ImuDevice, FramesWithoutA91ItemReportOnlyWhatTheyCarry) {
  const std::map<std::string, std::string> rpy = {{"roll", "1.5"}, {"pitch", "-2.25"}, {"yaw", "90.5"}};
  // What the separate items carry together. Sync time and system time are not among them, so those
  // two are expected to stay at zero even in the fullest case.
  std::map<std::string, std::string> all_short = {
      {"acceleration_x", "0.01"}, {"acceleration_y", "-0.02"}, {"acceleration_z", "0.98"},
      {"gyroscope_x", "0.5"},     {"gyroscope_y", "-0.3"},     {"gyroscope_z", "1.5"},
      {"magnetometer_x", "12.5"}, {"magnetometer_y", "-7.5"},  {"magnetometer_z", "40.0"},
      {"quaternion_w", "0.5"},    {"quaternion_x", "0.5"},     {"quaternion_y", "0.5"},
      {"quaternion_z", "0.5"},    {"pressure", "101325.0"}};
  all_short.insert(rpy.begin(), rpy.end());
  // The last three cases carry no value the document reports, yet a status of OK is expected: a
  // frame with a right CRC counts as a frame whatever items it holds.
  const ItemsCase cases[] = {
      {"d0", rpy},
      {"a0,b0,c0,d0,d1,f0", all_short},
      {"92", {}},
      {"81", {}},
      {"90,7f", {}},
  };
  for (const ItemsCase& c : cases) {
    SCOPED_TRACE(c.items);
    const Imusim sim = start_imusim({"--items", c.items});
    ASSERT_FALSE(sim.port.empty());
    auto device = create_quietly(imu_entry(sim.port, 50000));
    ASSERT_TRUE(device);
    const std::string reply = device->sendrecv("1", UDPProtocol::Json);
    // The error document's members with "OK", integer temperature and the item values.
    std::map<std::string, std::string> expected = members(kErrorDocument);
    // The expectation starts from zeros and is overlaid with the case's values, so comparing the
    // whole maps also catches a value that appears without its item. For d0 only roll, pitch and
    // yaw differ from zero.
    expected["status"] = "\"OK\"";
    expected["temperature"] = "0";
    for (const auto& [key, value] : c.expected) expected[key] = value;
    EXPECT_EQ(members(reply), expected) << reply;
  }
}

TEST(ImuDevice, RequestTextAndProtocolAreIgnored) {
  const Imusim sim = start_imusim({"--items", "d0"});  // no frame counter in the values
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 50000));
  ASSERT_TRUE(device);
  const std::string first = device->sendrecv("1", UDPProtocol::Json);
  EXPECT_EQ(members(first)["status"], "\"OK\"");
  EXPECT_EQ(device->sendrecv("", UDPProtocol::Json), first);
  // The explicit length keeps the zero byte in the request; built from the literal alone, the
  // string would end before it.
  EXPECT_EQ(device->sendrecv(std::string("\x01\x02\x00", 3), UDPProtocol::FastBinary), first);
}

TEST(ImuDevice, WrongCrcFrameBeforeAGoodOneInTheSameRead) {
  // Each write holds frame 2k (wrong CRC) followed by frame 2k+1; system_time_ms
  // counts frames from 1000, so an odd value proves the bad frame was skipped.
  const Imusim sim = start_imusim({"--rate", "20", "--burst", "2", "--bad-crc-every", "2"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 40000));
  ASSERT_TRUE(device);
  for (int i = 0; i < 3; ++i) {
    const std::string reply = device->sendrecv("1", UDPProtocol::Json);
    EXPECT_EQ(reply, default_document(members(reply)["system_time_ms"]));
    EXPECT_EQ(Json::parse_string(reply)["system_time_ms"].asUInt() % 2, 1u) << reply;
  }
}

// Five pauses of 20 ms at 200 frames a second let some 20 frames in, each of them bad. The line
// itself works, so the answer is the error document and not an empty string.
TEST(ImuDevice, OnlyWrongCrcFramesGiveTheErrorDocument) {
  const Imusim sim = start_imusim({"--rate", "200", "--bad-crc-every", "1"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 20000));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
}

// The 102 bytes leave as pieces of 30, 30, 30 and 12 with three gaps of 40 ms. The device
// therefore has to keep a partial frame from one read to the next and to find the header behind
// bytes that belong to no frame.
TEST(ImuDevice, FrameSplitAcrossReadsAmongGarbage) {
  // 20 junk bytes and an 82-byte frame go out in four pieces over 120 ms; reads
  // 100 ms apart need at least two of them for a frame, and the five reads span
  // 400 ms, enough for one whole frame after one that was cut by the start.
  const Imusim sim = start_imusim({"--rate", "10", "--split", "30", "--split-gap-ms", "40", "--garbage", "20"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 100000));
  ASSERT_TRUE(device);
  const std::string reply = device->sendrecv("1", UDPProtocol::Json);
  EXPECT_EQ(reply, default_document(members(reply)["system_time_ms"]));
}

TEST(ImuDevice, NoFrameWithinFiveAttemptsGivesTheErrorDocument) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Nothing is ever written to this line, so every attempt finds it empty and the time taken is
  // that of the pauses.
  auto device = create_quietly(imu_entry(pty.path(), 100000));
  ASSERT_TRUE(device);
  auto start = Clock::now();
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
  const long long paused = elapsed_ms(start);
  EXPECT_GE(paused, 500);  // five pauses of 100 ms, the last one included
  EXPECT_LT(paused, 5000);

  Json::Value no_pause = imu_entry(pty.path(), 0);
  no_pause.removeMember("sleep_microseconds");
  // A pause of 0 and an absent one have to act alike. Five attempts with a hidden default of 100
  // ms or more would break the bound below.
  for (const Json::Value& entry : {imu_entry(pty.path(), 0), no_pause}) {
    auto quick = create_quietly(entry);
    ASSERT_TRUE(quick);
    start = Clock::now();
    EXPECT_EQ(quick->sendrecv("1", UDPProtocol::Json), kErrorDocument);
    EXPECT_LT(elapsed_ms(start), 500);
  }
}

// The bytes of one frame as the simulator builds it, with the simulator's default
// values unless `change` alters them.
std::string frame_text(uint32_t system_time_ms, const std::function<void(imusim::ImuValues&)>& change = {},
                       const imusim::Bytes& items = {0x91}) {
  // A frame is the encoded items one after the other in the order of their tags, wrapped by
  // encode_frame. With the default single item it is 82 bytes long. Tests that need a damaged
  // frame alter the returned text afterwards.
  imusim::ImuValues values;
  values.system_time_ms = system_time_ms;
  // An empty function, the default argument, tests false and must not be called.
  if (change) change(values);
  imusim::Bytes payload;
  for (uint8_t tag : items) {
    const imusim::Bytes item = imusim::encode_item(tag, values);
    payload.insert(payload.end(), item.begin(), item.end());
  }
  const imusim::Bytes frame = imusim::encode_frame(payload, false);
  // Built from a range because frames contain zero bytes, which a C string would be cut at.
  return std::string(frame.begin(), frame.end());
}

TEST(ImuDevice, BacklogOfHundredsOfFramesGivesTheNewestAndConsumesTheRest) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 1000));
  ASSERT_TRUE(device);
  // Frames go in until the line is full; how much it holds depends on the kernel.
  // The frame the full line cut short is finished after the exchange.
  ASSERT_EQ(fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0);
  uint32_t whole = 0;
  std::string rest;
  // The number of whole frames written is also the system time of the next one. The limit of 1000
  // ends the loop on a line that never fills; the check that something is left over then fails.
  while (rest.empty() && whole < 1000) {
    const std::string frame = frame_text(whole);
    const ssize_t n = write(pty.master(), frame.data(), frame.size());
    if (n == static_cast<ssize_t>(frame.size())) {
      ++whole;
    } else {
      // If the line took 50 of 82 bytes, the last 32 are kept for later. If it took none, write
      // returned -1 and the whole frame is kept.
      rest = frame.substr(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  ASSERT_GE(whole, 100u);
  ASSERT_FALSE(rest.empty());
  // Numbering starts at 0, so after 150 whole frames the newest is 149.
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document(std::to_string(whole - 1)));
  // The older frames were consumed with it.
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
  // The beginning of this frame was taken off the line by the earlier exchanges, so it decodes
  // only if the device kept those bytes through an exchange that ended in the error document.
  ASSERT_TRUE(pty.write_text(rest));
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document(std::to_string(whole)));
}

// What the exchanges took off the line stays for readers beside them: the newest good
// frame, stamped no later than it can have come in; an exchange that finds none leaves it.
TEST(ImuDevice, KeepsTheNewestGoodFrameStampedNoLaterThanItCameIn) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // newest_frame belongs to the concrete class. The cast of a null pointer is null as well, so the
  // next check covers a failed creation too.
  auto device = std::dynamic_pointer_cast<IMUInstance>(create_quietly(imu_entry(pty.path(), 1000)));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
  EXPECT_FALSE(device->newest_frame().load());

  std::int64_t previous_arrival = 0;
  for (const uint32_t system_time : {700u, 701u}) {
    SCOPED_TRACE(system_time);
    // Taken before the bytes exist on the line. A stamp made when they are read could be later
    // than this, so the arrival has to rest on a moment before the frame came in.
    const std::int64_t before_write = get_current_timestamp();
    ASSERT_TRUE(pty.write_text(frame_text(system_time)));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document(std::to_string(system_time)));
    const std::optional<ImuFrameSnapshot> kept = device->newest_frame().load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->packet.system_time_ms, system_time);
    EXPECT_EQ(kept->packet.roll, 1.5f);
    EXPECT_GT(kept->arrival, previous_arrival);
    EXPECT_LE(kept->arrival, before_write);
    previous_arrival = kept->arrival;

    // A frame with a wrong CRC, then nothing: the kept frame stays as it was.
    std::string bad = frame_text(system_time + 100);
    // Byte 10 lies behind the 6 header bytes, so the sync pair and the length stay intact and only
    // the CRC check can reject the frame.
    bad[10] = static_cast<char>(bad[10] ^ 0x01);
    ASSERT_TRUE(pty.write_text(bad));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
    const std::optional<ImuFrameSnapshot> still = device->newest_frame().load();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->packet.system_time_ms, system_time);
    EXPECT_EQ(still->arrival, kept->arrival);
  }
}

TEST(ImuDevice, FrameCutBetweenTwoExchangesIsDecoded) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 1000));
  ASSERT_TRUE(device);
  // Inside the sync pair, the length, the CRC, the payload, before the last byte.
  for (size_t cut : {1, 2, 4, 6, 40, 81}) {
    SCOPED_TRACE(cut);
    // Each cut has a system time of its own, 540 for the cut at 40, so a frame left over from an
    // earlier round cannot satisfy the check.
    const uint32_t system_time = 500 + static_cast<uint32_t>(cut);
    const std::string frame = frame_text(system_time);
    ASSERT_EQ(frame.size(), 82u);
    ASSERT_TRUE(pty.write_text(frame.substr(0, cut)));
    // The exchange gives up with part of a frame in hand, and that part must survive until the
    // next call. With the cut at 81 a single byte is missing.
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
    ASSERT_TRUE(pty.write_text(frame.substr(cut)));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document(std::to_string(system_time)));
  }
}

// With roll 1.29180908203125 and pitch -2.25 every frame's payload holds the bytes of a
// header of length 63 (5A A5 3F 00). Two bytes lost on the line make the search land on
// such a header; the false frame then swallows the next real header.
TEST(ImuDevice, TwoBytesLostOnTheLineCostOnlyTheirFrame) {
  const auto values = [](imusim::ImuValues& v) {
    // As a float this is 3FA55A00 in hexadecimal, stored low byte first as 00 5A A5 3F. The pitch
    // after it begins with a zero byte, which completes 5A A5 3F 00.
    v.roll = 1.29180908203125f;
    v.pitch = -2.25f;
  };
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 1000));
  ASSERT_TRUE(device);
  uint32_t system_time = 100;
  // Where the two bytes go missing: the sync pair, the length, the payload, its end.
  for (size_t lost_at : {0, 2, 40, 80}) {
    SCOPED_TRACE(lost_at);
    // Three intact frames first show that the device is in step again after the previous round.
    for (int i = 0; i < 3; ++i, ++system_time) {
      ASSERT_TRUE(pty.write_text(frame_text(system_time, values)));
      EXPECT_EQ(members(device->sendrecv("1", UDPProtocol::Json))["system_time_ms"], std::to_string(system_time));
    }
    std::string glitched = frame_text(system_time++, values);
    // Leaves 80 of 82 bytes. When the loss is in the payload or at its end, the header still asks
    // for 82, so the frame reaches 2 bytes into the next one and takes its sync pair.
    glitched.erase(lost_at, 2);
    ASSERT_TRUE(pty.write_text(glitched));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
    // Every following frame must be answered by its own exchange, the very first included;
    // skipping past a rejected frame by its claimed length would lose that one.
    for (int i = 0; i < 10; ++i, ++system_time) {
      ASSERT_TRUE(pty.write_text(frame_text(system_time, values)));
      const std::string reply = device->sendrecv("1", UDPProtocol::Json);
      EXPECT_EQ(members(reply)["system_time_ms"], std::to_string(system_time)) << reply;
      // Measurements are written with six significant digits, which turns 1.29180908203125 into
      // 1.29181.
      EXPECT_EQ(members(reply)["roll"], "1.29181") << reply;
    }
  }
}

struct NonFiniteCase {
  const char* name;
  imusim::Bytes items;
  std::function<void(imusim::ImuValues&)> change;
};

TEST(ImuDevice, FrameWithAValueThatIsNotFiniteIsSkipped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // JSON has no notation for NaN or infinity. The cases reach the values through the combined item
  // as well as through separate ones, so a check made for one kind of item alone is not enough.
  const NonFiniteCase cases[] = {
      {"pressure NaN", {0x91}, [=](imusim::ImuValues& v) { v.pressure = nan; }},
      {"pressure +inf", {0x91}, [=](imusim::ImuValues& v) { v.pressure = inf; }},
      {"pressure -inf", {0x91}, [=](imusim::ImuValues& v) { v.pressure = -inf; }},
      {"roll +inf", {0x91}, [=](imusim::ImuValues& v) { v.roll = inf; }},
      {"quaternion z NaN", {0x91}, [=](imusim::ImuValues& v) { v.quat[3] = nan; }},
      {"0xF0 item, pressure -inf", {0xF0}, [=](imusim::ImuValues& v) { v.pressure = -inf; }},
      {"0xD1 item, quaternion w NaN", {0xD1}, [=](imusim::ImuValues& v) { v.quat[0] = nan; }},
  };
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 1000));
  ASSERT_TRUE(device);
  uint32_t system_time = 7000;
  for (const NonFiniteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The good frame before it is the newest good one, with every member intact.
    ASSERT_TRUE(pty.write_text(frame_text(system_time) + frame_text(system_time + 1, c.change, c.items)));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document(std::to_string(system_time)));
    ASSERT_TRUE(pty.write_text(frame_text(system_time + 2, c.change, c.items)));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), kErrorDocument);
    // A round uses three numbers, such as 7000 to 7002, so a step of 10 keeps the rounds apart.
    system_time += 10;
  }
}

TEST(ImuDevice, ReadsNeverWaitEvenWhenTheLineIsSetToWaitForBytes) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 1000));
  ASSERT_TRUE(device);
  // Another program sets the line to wait for one byte on every read.
  const int other = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  termios waiting{};
  ASSERT_EQ(tcgetattr(other, &waiting), 0);
  // These settings belong to the terminal and not to the descriptor, so the change reaches the
  // port the device already has open.
  waiting.c_cc[VMIN] = 1;
  ASSERT_EQ(tcsetattr(other, TCSANOW, &waiting), 0);

  // Reads that waited would be released by these late bytes, too late for the bound.
  std::atomic<bool> done{false};
  // The first late byte comes after 31 sleeps, about 3.1 s, which is past the bound of 2500 ms. A
  // read that waits is thus reported as a failure instead of hanging the test, and the loop ends
  // by itself after about 10 s.
  std::thread release([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      if (i >= 30) pty.write_text("!");
    }
  });
  const auto start = Clock::now();
  const std::string reply = device->sendrecv("1", UDPProtocol::Json);
  const long long ms = elapsed_ms(start);
  // The thread uses done and pty by reference and must be joined before they go out of scope;
  // destroying a thread that is still joinable would end the program.
  done = true;
  release.join();
  close(other);
  EXPECT_EQ(reply, kErrorDocument);
  EXPECT_LT(ms, 2500);
}

TEST(ImuDevice, ConcurrentExchangesTakeTurnsAndNeverShareAFrame) {
  const Imusim sim = start_imusim({"--rate", "1000"});
  ASSERT_FALSE(sim.port.empty());
  auto device = create_quietly(imu_entry(sim.port, 1000));
  ASSERT_TRUE(device);
  // Each thread exchanges until it has had a frame kFrames times (a bounded number of tries).
  constexpr int kThreads = 4;
  constexpr int kFrames = 40;
  // Sized before the threads start and not resized while they run. Each thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> replies(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      // At most 800 tries per thread. Error documents are expected along the way, since another
      // thread may just have taken the frames off the line.
      for (int i = 0, framed = 0; i < 20 * kFrames && framed < kFrames; ++i) {
        replies[t].push_back(device->sendrecv("1", UDPProtocol::Json));
        framed += replies[t].back() != kErrorDocument ? 1 : 0;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();

  std::set<uint32_t> frames;
  size_t good = 0;
  for (int t = 0; t < kThreads; ++t) {
    uint32_t previous = 0;
    for (const std::string& reply : replies[t]) {
      if (reply == kErrorDocument) continue;
      const std::string system_time = members(reply)["system_time_ms"];
      // Comparing the whole document shows a reply mixed from two frames, not only a wrong
      // counter.
      ASSERT_EQ(reply, default_document(system_time));
      const uint32_t frame = Json::parse_string(reply)["system_time_ms"].asUInt();
      EXPECT_GT(frame, previous);
      previous = frame;
      // The set is shared across the threads' replies, so insert fails when two exchanges were
      // given the same frame. Within one thread the numbers must also rise.
      EXPECT_TRUE(frames.insert(frame).second) << "frame " << frame << " answered twice";
      ++good;
    }
  }
  EXPECT_EQ(good, static_cast<size_t>(kThreads * kFrames));
}

// An empty handler is needed because a signal set to be ignored would not interrupt a sleep at
// all.
void ignore_signal(int) {}

TEST(ImuDevice, PausesResumeAfterASignal) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto device = create_quietly(imu_entry(pty.path(), 100000));
  ASSERT_TRUE(device);

  struct sigaction action {}, previous {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART: sleeps see EINTR
  std::atomic<bool> done{false};
  const pthread_t caller = pthread_self();
  // Signals go to the calling thread in particular, about every 15 ms. If an interrupted pause
  // were not resumed for its remaining time, five of them would last some 75 ms instead of 500.
  std::thread interrupter([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(15ms);
    }
  });
  const auto start = Clock::now();
  const std::string reply = device->sendrecv("1", UDPProtocol::Json);
  const long long paused = elapsed_ms(start);
  done = true;
  interrupter.join();
  // Restored only after the join: a SIGUSR1 arriving under the default action would end the test
  // program.
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(reply, kErrorDocument);
  EXPECT_GE(paused, 500);
  EXPECT_LT(paused, 5000);
}

size_t open_descriptors() {
  size_t count = 0;
  // The total includes the entries "." and ".." and the descriptor opendir itself uses, so only
  // the difference between two calls has a meaning.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Exchanges until one answers "OK" after writing a frame before each, for at most
// `bound`; the last reply.
std::string exchange_until_ok(DeviceInstance& device, const PtyPair& pty, uint32_t system_time,
                              std::chrono::milliseconds bound = 10s) {
  std::string reply;
  for (const auto start = Clock::now(); Clock::now() - start < bound;) {
    // A new frame before every try means success does not hang on bytes written while the device
    // had no line open. They carry the same system time, so whichever is found gives the same
    // document.
    pty.write_text(frame_text(system_time));
    reply = device.sendrecv("1", UDPProtocol::Json);
    // An empty reply has no members, so its status is an empty string and the loop goes on. When
    // the time runs out the last reply is returned, for the caller's comparison to show.
    if (members(reply)["status"] == "\"OK\"") break;
    std::this_thread::sleep_for(20ms);
  }
  return reply;
}

// Counts occurrences that do not overlap: "aa" is in "aaa" once. The part must not be empty, as
// the search moves on by its length.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Two ways a line goes: a pseudo-terminal whose other side closes fails its reads
// (EIO), and its path goes; a terminal that is hung up, as the kernel hangs up an
// unplugged USB adapter, reads as empty and polls as hung up.
enum class HangUp { OtherSideCloses, TerminalHungUp };

TEST(ImuDevice, ALineThatHangsUpIsClosedAndOpenedAgainWhenItIsBack) {
  for (HangUp how : {HangUp::OtherSideCloses, HangUp::TerminalHungUp}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto first = std::make_unique<PtyPair>();
    ASSERT_TRUE(first->ok());
    const StableName name("imu_device_replug");
    ASSERT_TRUE(name.point_at(first->path()));
    auto device = create_quietly(imu_entry(name.path(), 1000));
    ASSERT_TRUE(device);
    ASSERT_TRUE(first->write_text(frame_text(1)));
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document("1"));

    testing::internal::CaptureStdout();
    // Taken after the capture starts, because that holds a descriptor of its own. Later the count
    // must be lower by 2 when the test closes its side along with the device's port, and by 1 when
    // only the device closes.
    const size_t with_line = open_descriptors();
    std::unique_ptr<PtyPair> second;
    if (how == HangUp::OtherSideCloses) {
      first->hang_up();
    } else {
      const int terminal = open(first->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(terminal, 0);
      const bool hung_up = ioctl(terminal, TIOCVHANGUP) == 0;
      close(terminal);
      if (!hung_up) {
        // The capture must end before leaving the test, or the next test that starts one would
        // abort the program.
        testing::internal::GetCapturedStdout();
        GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
      }
      // A terminal that was hung up can be opened again, so the same pair plays the returning
      // line.
      second = std::move(first);
    }
    // Failed exchanges: no reply document.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), "");
    // Closed at once, so that a replugged adapter gets its old name back.
    EXPECT_EQ(open_descriptors(), with_line - (how == HangUp::OtherSideCloses ? 2 : 1));

    // In the other case the first terminal is gone for good. Pointing the name at a new one
    // imitates an adapter that comes back under another device path.
    if (!second) second = std::make_unique<PtyPair>();
    ASSERT_TRUE(second->ok());
    ASSERT_TRUE(name.point_at(second->path()));
    const std::string reply = exchange_until_ok(*device, *second, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, default_document("2"));
    // Twenty failed exchanges came before the line was back, yet each of the three messages may
    // appear only once: they mark a change of state, not every attempt.
    EXPECT_EQ(count(out, "Serial line " + name.path() + " of device imu_0 hung up; it is opened again about once a "
                         "second until it is back\n"),
              1u)
        << out;
    EXPECT_EQ(count(out, "Serial line closed: no exchange with device imu_0 until " + name.path() + " is back\n"), 1u)
        << out;
    EXPECT_EQ(count(out, "Serial line " + name.path() + " of device imu_0 is open\n"), 1u) << out;
  }
}

TEST(ImuDevice, OnlyAnOptionalDeviceStartsWithoutItsLine) {
  const StableName name("imu_device_optional");
  struct Case {
    const char* what;
    Json::Value optional;  // null: absent
    bool created;
  };
  const Case cases[] = {{"optional", true, true}, {"not optional", false, false}, {"absent", Json::Value(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The round that succeeds leaves the link behind, and the following ones need the name to be
    // absent at creation.
    unlink(name.path().c_str());
    Json::Value entry = imu_entry(name.path(), 1000);
    if (!c.optional.isNull()) entry["optional"] = c.optional;
    std::string out, err;
    auto device = create_quietly(entry, &out, &err);
    // The failed open is reported for an optional device as well; the flag decides only whether
    // creation goes on.
    EXPECT_EQ(err, "Error opening " + name.path() + ": No such file or directory\n");
    if (!c.created) {
      EXPECT_FALSE(device);
      continue;
    }
    ASSERT_TRUE(device);
    EXPECT_EQ(out, "Device imu_0 is optional: it starts without its serial line " + name.path() +
                       " and opens it when it appears\n");
    // Keeps the message about the opened line off the test output. It can start here because
    // create_quietly has ended its own capture.
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), "");
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(name.point_at(pty.path()));
    EXPECT_EQ(exchange_until_ok(*device, pty, 3), default_document("3"));
    testing::internal::GetCapturedStdout();
  }
}

TEST(ImuDevice, MissingOrUnsupportedBaudRateFailsCreation) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Json::Value missing = imu_entry(pty.path(), 0);
  missing.removeMember("baud_rate");
  std::vector<Json::Value> entries = {missing};
  // Whole numbers within the permitted range, one of them as a string, so they pass the range
  // check and are refused only when the port is set up.
  for (const Json::Value& rate : {Json::Value(57600), Json::Value(115201), Json::Value("57600")}) {
    Json::Value entry = imu_entry(pty.path(), 0);
    entry["baud_rate"] = rate;
    entries.push_back(entry);
  }
  for (const Json::Value& entry : entries) {
    SCOPED_TRACE(Json::write_compact(entry));
    const size_t before = open_descriptors();
    std::string out;
    EXPECT_FALSE(create_quietly(entry, &out));
    EXPECT_NE(out.find("port baud input error!\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot open serial port by name: " + pty.path() + "\n"), std::string::npos) << out;
    EXPECT_EQ(open_descriptors(), before);  // the port was closed with the device
  }
}

// A baud rate or pause that is no whole number in its range is refused before the port
// is opened, never read as 0, 1 or its leading digits.
TEST(ImuDevice, NumbersThatAreNoWholeNumbersFailCreation) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string baud = " is not a baud rate (a whole number from 1 to 2147483647)";
  const std::string pause = " is not a pause in microseconds (a whole number from 0 to 2147483647)";
  const struct {
    const char* key;
    Json::Value value;
    std::string why;
  } cases[] = {
      {"baud_rate", Json::Value(0), "0" + baud},
      {"baud_rate", Json::Value(true), "true" + baud},
      {"baud_rate", Json::Value(), "null" + baud},
      {"baud_rate", Json::Value(921600.5), "921600.5" + baud},
      {"baud_rate", Json::Value("921600x"), R"("921600x")" + baud},
      {"sleep_microseconds", Json::Value(-5), "-5" + pause},
      {"sleep_microseconds", Json::Value(false), "false" + pause},
      {"sleep_microseconds", Json::Value(0.5), "0.5" + pause},
      {"sleep_microseconds", Json::Value("1ms"), R"("1ms")" + pause},
  };
  for (const auto& c : cases) {
    // Only one member differs from a valid entry. A null counts as a wrong value here, unlike a
    // key that is missing: an absent pause is accepted.
    Json::Value entry = imu_entry(pty.path(), 0);
    entry[c.key] = c.value;
    SCOPED_TRACE(Json::write_compact(entry));
    const size_t before = open_descriptors();
    std::string out;
    EXPECT_FALSE(create_quietly(entry, &out));
    EXPECT_NE(out.find("Device imu_0: " + c.why + "\n"), std::string::npos) << out;
    // This message comes from setting up an open port, so its absence shows that the number was
    // refused earlier.
    EXPECT_EQ(out.find("port baud input error!"), std::string::npos) << out;
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ImuDevice, AStableNameLongerThanSixtyThreeCharactersOpens) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const StableName name("usb-Talvex_Robotics_Inertial_Measurement_Unit_Controller_0001-if00-port0");
  // The directory and the stem make 81 characters before the process id is added. Cut to 63, the
  // path would name no link and the open would fail.
  ASSERT_GT(name.path().size(), 63u);
  ASSERT_TRUE(name.point_at(pty.path()));
  std::string out, err;
  auto device = create_quietly(imu_entry(name.path(), 1000), &out, &err);
  ASSERT_TRUE(device) << out << err;
  ASSERT_TRUE(pty.write_text(frame_text(4242)));
  EXPECT_EQ(device->sendrecv("1", UDPProtocol::Json), default_document("4242"));
}

TEST(ImuDevice, PortThatCannotBeOpenedFailsCreation) {
  std::string out, err;
  // The name has no directory, and the expected message shows that /dev/ is put in front of it.
  EXPECT_FALSE(create_quietly(imu_entry("no_such_tty_for_imu", 0), &out, &err));
  EXPECT_EQ(err, "Error opening /dev/no_such_tty_for_imu: No such file or directory\n");
  EXPECT_EQ(out, "");
}

TEST(ImuDevice, FactoryCreatesIMUInstanceForTypeIMUOnly) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const size_t before = open_descriptors();
  {
    auto device = create_quietly(imu_entry(pty.path(), 0));
    ASSERT_TRUE(device);
    EXPECT_NE(dynamic_cast<IMUInstance*>(device.get()), nullptr);
    EXPECT_STREQ(device->type(), "IMU");
    EXPECT_EQ(device->name(), "imu_0");
    // Exactly one descriptor per device; the inner block ends its lifetime so that the count can
    // be compared again.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);  // the destructor closed the port

  // The type must match exactly, in case and without a trailing space. These entries yield no
  // device and print nothing, so the caller has only the null pointer to go by.
  for (const char* type : {"imu", "Imu", "IMU ", "UDPSendRecvDevice", ""}) {
    Json::Value entry = imu_entry(pty.path(), 0);
    entry["type"] = type;
    std::string out, err;
    EXPECT_FALSE(create_quietly(entry, &out, &err)) << type;
    EXPECT_EQ(out + err, "") << type;
  }
  Json::Value untyped = imu_entry(pty.path(), 0);
  untyped.removeMember("type");
  EXPECT_FALSE(create_quietly(untyped));
}

}  // namespace
