#include "json.h"
#include "recorder.h"
#include "recording_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string dump_path(const char* name) {
  return testing::TempDir() + "recorder_" + std::to_string(getpid()) + "_" + name;
}

// Destroys a recorder and returns what it printed.
std::string destroy(std::unique_ptr<JsonRecorder> recorder) {
  testing::internal::CaptureStdout();
  recorder.reset();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(JsonRecorder, DumpsOneCompactLineOfTaggedItems) {
  const std::string path = dump_path("dump.json");
  auto recorder = std::make_unique<JsonRecorder>(path);
  const std::int64_t before = get_current_timestamp();
  recorder->push("Motor_1@request", R"({"method":"GET","reqTarget":"/state"})");
  recorder->push("Motor_1@reponse", "{\"state\":3,\n\"status\":\"OK\"}");
  recorder->push("Motor_1@request", std::string("\x1a", 1));
  recorder->push("Motor_1@reponse", std::string("\x00\x3f\x40", 3));
  const std::int64_t after = get_current_timestamp();

  EXPECT_EQ(destroy(std::move(recorder)), "Dump 4 items in JsonRecorder.\nDump json recorder items to " + path + "\n");
  const std::string text = read_file(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line, no final line feed
  EXPECT_EQ(text.find(' '), std::string::npos);   // no blanks between tokens

  const Json::Value items = Json::parse_string(text);
  ASSERT_TRUE(items.isArray());
  ASSERT_EQ(items.size(), 4u);
  const char* tags[] = {"Motor_1@request", "Motor_1@reponse", "Motor_1@request", "Motor_1@reponse"};
  std::int64_t previous = before;
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    ASSERT_EQ(items[i].size(), 3u);
    EXPECT_EQ(items[i][0].asString(), tags[i]);
    ASSERT_TRUE(items[i][2].isInt64());
    EXPECT_GE(items[i][2].asInt64(), previous);
    previous = items[i][2].asInt64();
  }
  EXPECT_LE(previous, after);
  EXPECT_EQ(items[1][1].asString(), "{\"state\":3,\n\"status\":\"OK\"}");
  EXPECT_EQ(items[3][1].asString(), std::string("\x00\x3f\x40", 3));  // binary payloads survive
  std::remove(path.c_str());
}

TEST(JsonRecorder, ConcurrentPushesAreAllKept) {
  const std::string path = dump_path("concurrent.json");
  auto recorder = std::make_unique<JsonRecorder>(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < 500; ++i) recorder->push("D" + std::to_string(t) + "@request", std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NE(destroy(std::move(recorder)).find("Dump 2000 items"), std::string::npos);
  const Json::Value items = Json::parse_file(path);
  ASSERT_EQ(items.size(), 2000u);
  for (Json::ArrayIndex i = 1; i < items.size(); ++i) EXPECT_GE(items[i][2].asInt64(), items[i - 1][2].asInt64());
  std::remove(path.c_str());
}

TEST(JsonRecorder, FailuresToOpenAreReportedAtOnce) {
  const std::string unused = dump_path("unused.json");
  EXPECT_EQ(destroy(std::make_unique<JsonRecorder>(unused)), "Not found any avaliable messages to dump.\n");
  EXPECT_NE(access(unused.c_str(), F_OK), 0);

  for (const std::string& path : {dump_path("missing-dir/dump.json"), std::string(), testing::TempDir()}) {
    testing::internal::CaptureStdout();
    auto recorder = std::make_unique<JsonRecorder>(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filed to open the dump path " + path + "\n");
    // The bridge runs on without recording.
    recorder->push("M@request", "x");
    EXPECT_EQ(destroy(std::move(recorder)), "Not found any avaliable messages to dump.\n");
  }
}

TEST(JsonRecorder, ItemsReachTheFileWhileRecording) {
  const std::string path = dump_path("streamed.json");
  auto recorder = std::make_unique<JsonRecorder>(path);
  const std::string reply("\x1a\x3f\xc0\x00\x00\x40\x00\x00\x00\xbf\x80\x00\x00", 13);
  recorder->push("Joint_1@request", std::string("\x1a", 1));
  recorder->push("Joint_1@reponse", reply);
  recorder->push("Joint_1@request", R"({"method":"GET","reqTarget":"/state"})");
  Recording streamed;
  for (int attempt = 0; attempt < 200 && streamed.items.size() < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    streamed = read_recording(read_file(path));
  }
  ASSERT_EQ(streamed.items.size(), 3u) << "the items did not reach the file while recording";
  EXPECT_EQ(streamed.ending, Recording::Ending::Unterminated);
  EXPECT_EQ(streamed.items[1].payload, reply);

  recorder->push("Joint_1@reponse", R"({"state":3})");
  EXPECT_EQ(destroy(std::move(recorder)), "Dump 4 items in JsonRecorder.\nDump json recorder items to " + path + "\n");
  const Recording closed = read_recording(read_file(path));
  ASSERT_EQ(closed.ending, Recording::Ending::Closed) << closed.error;
  ASSERT_EQ(closed.items.size(), 4u);
  EXPECT_EQ(closed.items[1].payload, reply);
  EXPECT_EQ(closed.items[3].payload, R"({"state":3})");
  std::remove(path.c_str());
}

TEST(JsonRecorder, AnExistingFileIsReplacedOnlyWhenSomethingIsRecorded) {
  const std::string path = dump_path("existing.json");
  const std::string previous(10000, 'p');
  std::ofstream(path, std::ios::binary) << previous;
  EXPECT_EQ(destroy(std::make_unique<JsonRecorder>(path)), "Not found any avaliable messages to dump.\n");
  EXPECT_EQ(read_file(path), previous);

  auto recorder = std::make_unique<JsonRecorder>(path);
  recorder->push("M@request", "x");
  destroy(std::move(recorder));
  const Json::Value items = Json::parse_string(read_file(path));
  EXPECT_EQ(read_file(path), "[[\"M@request\",\"x\"," + items[0][2].asString() + "]]");
  std::remove(path.c_str());
}

std::atomic<bool> pipe_broke{false};
void note_broken_pipe(int) { pipe_broke = true; }

// The dump is a pipe whose reader has gone: the first write fails. A new reader comes
// once it has, and gets nothing: later items are dropped without another attempt.
TEST(JsonRecorder, AFailingWriteIsReportedOnceAndCounted) {
  const std::string path = dump_path("broken_pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  struct sigaction action {}, previous {};
  action.sa_handler = note_broken_pipe;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &action, &previous), 0);
  const int first_reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first_reader, 0);
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path);
  close(first_reader);
  recorder->push("M@request", "1");
  recorder->push("M@reponse", "2");
  for (int wait = 0; wait < 1000 && !pipe_broke; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool broke = pipe_broke;
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  for (int i = 0; i < 3; ++i) recorder->push("M@request", "3");
  recorder.reset();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  char byte;
  const ssize_t read_back = read(reader, &byte, 1);  // 0: the writer has closed the pipe, having written nothing
  close(reader);
  sigaction(SIGPIPE, &previous, nullptr);
  std::remove(path.c_str());
  EXPECT_TRUE(broke) << "no write reached the pipe";
  EXPECT_EQ(read_back, 0);
  EXPECT_EQ(printed, "Failed to write the dump path " + path + ": Broken pipe. Later items are dropped.\n" +
                         "Dump 0 items in JsonRecorder.\n" + "Lost 5 recorder items: the dump " + path +
                         " is incomplete.\n");
}

// The dump is a pipe that nobody reads until the pushes are done: the writer thread
// blocks, the queue fills up, and pushes go on without waiting.
TEST(JsonRecorder, AFullQueueDropsAndCountsWithoutWaiting) {
  const std::string path = dump_path("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path);
  constexpr int kItems = 40;
  const std::string megabyte(1 << 20, 'a');
  auto pushes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kItems; ++i) recorder->push("M@reponse", megabyte);
  });
  ASSERT_EQ(pushes.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a push waited on the file";

  auto drained = std::async(std::launch::async, [reader] {
    std::string text;
    char buffer[65536];
    for (int idle = 0; idle < 600;) {  // at most a minute without data
      pollfd entry{reader, POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) {
        ++idle;
        continue;
      }
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  });
  recorder.reset();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string text = drained.get();
  close(reader);
  std::remove(path.c_str());

  const Recording recording = read_recording(text);
  ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  const long written = static_cast<long>(recording.items.size());
  const long lost = kItems - written;
  EXPECT_GT(lost, 0);
  for (const RecordedItem& item : recording.items) EXPECT_EQ(item.payload, megabyte);
  EXPECT_EQ(printed, "Recorder queue is full, dropping items until the dump file " + path + " catches up.\n" +
                         "Dump " + std::to_string(written) + " items in JsonRecorder.\n" + "Lost " +
                         std::to_string(lost) + " recorder items: the dump " + path + " is incomplete.\n");
}

}  // namespace
