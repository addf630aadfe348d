// The IMU simulator as later tests rely on it: its command line, its exit, and
// a byte stream that the bridge's decoder reads as the frames it was asked for.

#include "devices/imu_frame.h"
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Packed fields are copied out before gtest binds references to them.
template <class T>
T value_of(T field) {
  return field;
}

const std::string kPortPrefix = "imusim: port ";

test_support::ProcessOptions with_args(std::vector<std::string> args) {
  test_support::ProcessOptions o;
  o.args = std::move(args);
  // Error messages are then found among lines(), together with what goes to standard output.
  o.merge_stderr = true;
  return o;
}

std::string imusim() { return test_support::built_program("tools/imusim/imusim"); }

// The path is whatever follows the prefix. Without such a line the result is empty, so callers
// wait for the prefix first.
std::string port_of(const test_support::ChildProcess& sim) {
  for (const std::string& line : sim.lines()) {
    if (line.rfind(kPortPrefix, 0) == 0) return line.substr(kPortPrefix.size());
  }
  return {};
}

TEST(Imusim, BadCommandLinesGiveOneLineAndStatus2) {
  // Some values break limits of the frame itself: 200 does not fit the signed temperature byte,
  // 70000 does not fit the 16-bit sync time, and items 91 and 81 together need 76 + 104 = 180
  // bytes where a payload holds 128.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},           {"--count"},          {"--rate", "0"},         {"--rate", "fast"},
      {"--items", "91,81"},  {"--items", "zz"},    {"--items", "91,"},      {"--acc", "1,2"},
      {"--temperature", "200"}, {"--sync-time", "70000"}, {"--burst", "0"}, {"--count", "-1"},
  };
  for (const auto& args : cases) {
    test_support::ChildProcess sim(imusim(), with_args(args));
    EXPECT_EQ(sim.wait_exit(5s), 2) << args[0];
    const auto lines = sim.lines();
    ASSERT_EQ(lines.size(), 1u) << args[0];
    EXPECT_EQ(lines[0].rfind("imusim: ", 0), 0u) << lines[0];
  }
}

TEST(Imusim, HelpExitsZero) {
  test_support::ChildProcess sim(imusim(), with_args({"--help"}));
  EXPECT_EQ(sim.wait_exit(5s), 0);
  EXPECT_GE(sim.count_lines("--rate HZ"), 1u);
}

TEST(Imusim, CountEndsTheRunAndSignalsStopIt) {
  {
    test_support::ChildProcess sim(imusim(), with_args({"--count", "5", "--rate", "200"}));
    EXPECT_EQ(sim.wait_exit(10s), 0);
    const auto lines = sim.lines();
    // Exactly two lines, the port and the summary, so any extra message fails the test.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("imusim: port /dev/", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "imusim: done, 5 frames, 0 dropped");
  }
  for (int signal : {SIGTERM, SIGINT}) {
    test_support::ChildProcess sim(imusim(), with_args({"--rate", "10"}));
    // Waiting for the port line makes sure the signal reaches a simulator that is already up.
    ASSERT_TRUE(sim.wait_for_line(kPortPrefix));
    sim.send_signal(signal);
    EXPECT_EQ(sim.wait_exit(5s), 0) << signal;
    EXPECT_EQ(sim.count_lines("imusim: done, "), 1u);
  }
}

TEST(Imusim, WriteTimesDateEveryFrame) {
  // The process id keeps test runs side by side from sharing the file.
  const std::string path = testing::TempDir() + "imusim_write_times_" + std::to_string(getpid());
  const auto before = std::chrono::system_clock::now();
  test_support::ChildProcess sim(imusim(), with_args({"--count", "6", "--rate", "100", "--burst", "2",
                                                      "--write-times", path}));
  EXPECT_EQ(sim.wait_exit(10s), 0);
  const long long after_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const long long before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  std::ifstream in(path);
  std::vector<unsigned long long> frames;
  // Starting from the time before launch lets one comparison check both that no stamp is too early
  // and that stamps never go back.
  long long previous_ns = before_ns;
  unsigned long long count = 0;
  long long ns = 0;
  while (in >> count >> ns) {
    frames.push_back(count);
    EXPECT_GE(ns, previous_ns);
    EXPECT_LE(ns, after_ns);
    previous_ns = ns;
  }
  // One line per write of two frames, nobody reading: the line takes them all.
  EXPECT_EQ(frames, (std::vector<unsigned long long>{2, 4, 6}));
  std::remove(path.c_str());

  // The command line is well formed and only opening the file fails, hence status 1 and not the 2
  // of a bad command line.
  test_support::ChildProcess refused(imusim(), with_args({"--write-times", "/nonexistent_dir/times"}));
  EXPECT_EQ(refused.wait_exit(10s), 1);
  EXPECT_EQ(refused.count_lines("imusim: cannot write /nonexistent_dir/times: No such file or directory"), 1u);
}

TEST(Imusim, NobodyReadingNeverBlocksTheWriter) {
  // About 800 kB/s with no reader: the line's buffer fills within the second.
  test_support::ChildProcess sim(imusim(), with_args({"--rate", "1000", "--burst", "10"}));
  ASSERT_TRUE(sim.wait_for_line(kPortPrefix));
  std::this_thread::sleep_for(1s);
  sim.send_signal(SIGTERM);
  // A writer stuck on a full line would not get to its exit within this time.
  EXPECT_EQ(sim.wait_exit(5s), 0);
  const auto lines = sim.lines();
  ASSERT_FALSE(lines.empty());
  unsigned long long frames = 0, dropped = 0;
  // sscanf returns the number of values it stored, so 2 means that both counts were read.
  ASSERT_EQ(std::sscanf(lines.back().c_str(), "imusim: done, %llu frames, %llu dropped", &frames, &dropped), 2)
      << lines.back();
  EXPECT_GT(dropped, 0u);
  // Dropped frames are included in the frame count, so they can never exceed it.
  EXPECT_LE(dropped, frames);
}

TEST(Imusim, StreamDecodesAsRequested) {
  // Frames 0 and 3 carry a wrong CRC; junk comes before every frame, and each
  // frame reaches the line in several pieces.
  test_support::ChildProcess sim(imusim(), with_args({"--count", "6", "--rate", "50", "--bad-crc-every", "3",
                                                      "--garbage", "9", "--split", "25", "--split-gap-ms", "1",
                                                      "--system-time", "4000000000", "--linger-ms", "5000"}));
  ASSERT_TRUE(sim.wait_for_line(kPortPrefix));
  // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // open and read from waiting; poll below does the waiting.
  const int fd = open(port_of(sim).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  imu_frame_decoder decoder{};
  std::vector<int> results;
  std::vector<uint32_t> times;
  // At most 100 polls of 100 ms, so a silent simulator ends the loop after about 10 s and the
  // comparison of results then fails.
  for (int polls = 0; polls < 100 && results.size() < 6; ++polls) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    uint8_t buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A failed read gives -1, and the loop body is then skipped.
    for (ssize_t i = 0; i < n; ++i) {
      const int r = imu_frame_input(&decoder, buffer[i]);
      if (r == 0) continue;
      results.push_back(r);
      // Taken right after the 1, before a later frame can overwrite the packet.
      if (r == 1) times.push_back(value_of(decoder.packet_91.system_time_ms));
    }
  }
  close(fd);
  // Six frames numbered from 0, with 0 and 3 refused. The junk must add no result of its own, as
  // the list has room for the frames only.
  EXPECT_EQ(results, (std::vector<int>{-1, 1, 1, -1, 1, 1}));
  // The system time is the start value plus the frame's number, so the refused frames leave gaps
  // at +0 and +3. 4000000000 is beyond a signed 32-bit integer, so a signed conversion on the way
  // would show.
  EXPECT_EQ(times, (std::vector<uint32_t>{4000000001u, 4000000002u, 4000000004u, 4000000005u}));
  // The packet still holds the last good frame, number 5. The floats are compared exactly, so they
  // must arrive bit for bit.
  const imu_packet_91& p = decoder.packet_91;
  EXPECT_EQ(value_of(p.sync_time), 1500);
  EXPECT_EQ(value_of(p.temperature), 25);
  EXPECT_EQ(value_of(p.pressure), 101325.0f);
  EXPECT_EQ(value_of(p.acc[2]), 0.98f);
  EXPECT_EQ(value_of(p.gyr[1]), -0.3f);
  EXPECT_EQ(value_of(p.mag[0]), 12.5f);
  EXPECT_EQ(value_of(p.roll), 1.5f);
  EXPECT_EQ(value_of(p.pitch), -2.25f);
  EXPECT_EQ(value_of(p.yaw), 90.5f);
  EXPECT_EQ(value_of(p.quat[3]), 0.5f);
  sim.send_signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(5s), 0);
}

}  // namespace
