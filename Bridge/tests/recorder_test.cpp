#include "base/json.h"
#include "base/wall_clock.h"
#include "recording/recorder.h"
#include "recording/recording_format.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

namespace {

// A file that cannot be opened gives an empty string, which read_recording takes as a recording
// without items.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id keeps test processes that run side by side off each other's files: process 812
// asking for "pipe" gets "recorder_812_pipe" in the temporary directory.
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
  // The two clock readings bracket the pushes, so the stamps must run before <= item 0 <= ... <=
  // item 3 <= after. Equal stamps pass, since pushes can fall on the same tick.
  const std::int64_t before = get_current_timestamp();
  recorder->push("Motor_1@request", R"({"method":"GET","reqTarget":"/state"})");
  recorder->push("Motor_1@reponse", "{\"state\":3,\n\"status\":\"OK\"}");
  recorder->push("Motor_1@request", std::string("\x1a", 1));
  // The length is given because a C string would end at the leading zero byte.
  recorder->push("Motor_1@reponse", std::string("\x00\x3f\x40", 3));
  const std::int64_t after = get_current_timestamp();

  EXPECT_EQ(destroy(std::move(recorder)), "Dump 4 items in JsonRecorder.\nDump json recorder items to " + path + "\n");
  const std::string text = read_file(path);
  // Both searches test the writer's own separators: no tag or payload here holds a blank, and the
  // line feed in the second payload must appear as an escape.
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
      // Four threads with 500 pushes each make the 2000 items expected below; all are joined
      // before the recorder is moved away.
      for (int i = 0; i < 500; ++i) recorder->push("D" + std::to_string(t) + "@request", std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NE(destroy(std::move(recorder)).find("Dump 2000 items"), std::string::npos);
  const Json::Value items = Json::parse_file(path);
  ASSERT_EQ(items.size(), 2000u);
  // File order must be stamp order across threads too, which would not hold if an item's stamp and
  // its place in the queue were taken separately.
  for (Json::ArrayIndex i = 1; i < items.size(); ++i) EXPECT_GE(items[i][2].asInt64(), items[i - 1][2].asInt64());
  std::remove(path.c_str());
}

TEST(JsonRecorder, FailuresToOpenAreReportedAtOnce) {
  const std::string unused = dump_path("unused.json");
  EXPECT_EQ(destroy(std::make_unique<JsonRecorder>(unused)), "Not found any avaliable messages to dump.\n");
  EXPECT_NE(access(unused.c_str(), F_OK), 0);

  const std::pair<std::string, std::string> cases[] = {
      {dump_path("missing-dir/dump.json"), "No such file or directory"},
      {std::string(), "No such file or directory"},
      {testing::TempDir(), "Is a directory"},
  };
  for (const auto& [path, why] : cases) {
    testing::internal::CaptureStdout();
    auto recorder = std::make_unique<JsonRecorder>(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filed to open the dump path " + path + ": " + why + "\n");
    // The bridge runs on without recording.
    recorder->push("M@request", "x");
    EXPECT_EQ(destroy(std::move(recorder)), "Not found any avaliable messages to dump.\n");
  }
}

TEST(JsonRecorder, ItemsReachTheFileWhileRecording) {
  const std::string path = dump_path("streamed.json");
  auto recorder = std::make_unique<JsonRecorder>(path);
  // The bytes c0 00 are not valid UTF-8, so this reply takes the hex form and must still come back
  // unchanged.
  const std::string reply("\x1a\x3f\xc0\x00\x00\x40\x00\x00\x00\xbf\x80\x00\x00", 13);
  recorder->push("Joint_1@request", std::string("\x1a", 1));
  recorder->push("Joint_1@reponse", reply);
  recorder->push("Joint_1@request", R"({"method":"GET","reqTarget":"/state"})");
  Recording streamed;
  // The file is filled independently of the pushes, so it is polled for up to 200 times 50 ms, ten
  // seconds. Catching it in the middle of a write does no harm: read_recording returns the
  // complete items of a cut file.
  for (int attempt = 0; attempt < 200 && streamed.items.size() < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    streamed = read_recording(read_file(path));
  }
  ASSERT_EQ(streamed.items.size(), 3u) << "the items did not reach the file while recording";
  EXPECT_EQ(streamed.ending, Recording::Ending::Unterminated);
  EXPECT_EQ(streamed.items[1].payload, reply);

  // This push continues the array that was already read, and the total must cover all four items,
  // not just those since the last write.
  recorder->push("Joint_1@reponse", R"({"state":3})");
  EXPECT_EQ(destroy(std::move(recorder)), "Dump 4 items in JsonRecorder.\nDump json recorder items to " + path + "\n");
  const Recording closed = read_recording(read_file(path));
  ASSERT_EQ(closed.ending, Recording::Ending::Closed) << closed.error;
  ASSERT_EQ(closed.items.size(), 4u);
  EXPECT_EQ(closed.items[1].payload, reply);
  EXPECT_EQ(closed.items[3].payload, R"({"state":3})");
  std::remove(path.c_str());
}

// A folder of recordings: the last run's at the path, and some kept from runs before.
class KeptRecordings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dump_path("kept") + "/";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    path_ = dir_ + "traffic.json";
  }
  void TearDown() override {
    for (const std::string& name : names()) std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    if (DIR* dir = opendir(dir_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') found.insert(entry->d_name);
      }
      closedir(dir);
    }
    return found;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeptRecordings, TheLastRecordingIsKeptUnderItsStartTime) {
  // The last run's recording, started on 2026-01-01 at 12:00:00.25 UTC and cut short
  // by a crash; six kept from earlier runs, and files that only look alike.
  std::string last = "[";
  append_recording_item(last, "M@request", "x", 1767268800250000000);
  std::ofstream(path_, std::ios::binary) << last;
  const std::vector<std::string> earlier = {
      "traffic.20251231T000000.000000001Z.json", "traffic.20251231T000000.000000002Z.json",
      "traffic.20251231T000000.000000003Z.json", "traffic.20251231T000000.000000004Z.json",
      "traffic.20251231T000000.000000005Z.json", "traffic.20251231T000000.000000006Z.json"};
  const std::vector<std::string> others = {"traffic.notes.json", "other.20251231T000000.000000000Z.json",
                                           "traffic.20251231T000000.000000000Z.txt"};
  for (const std::string& name : earlier) std::ofstream(dir_ + name) << name;
  for (const std::string& name : others) std::ofstream(dir_ + name) << name;

  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path_);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string kept = "traffic.20260101T120000.250000000Z.json";
  EXPECT_EQ(printed, "Kept the previous recording as " + dir_ + kept + "\n" + "Removed the oldest kept recording " +
                         dir_ + earlier[0] + "\n" + "Removed the oldest kept recording " + dir_ + earlier[1] + "\n");
  EXPECT_EQ(read_file(dir_ + kept), last);
  recorder->push("M@request", "y");
  destroy(std::move(recorder));
  const Recording recording = read_recording(read_file(path_));
  ASSERT_EQ(recording.items.size(), 1u);
  EXPECT_EQ(recording.items[0].payload, "y");

  std::set<std::string> expected(earlier.begin() + 2, earlier.end());
  expected.insert(others.begin(), others.end());
  expected.insert(kept);
  expected.insert("traffic.json");
  EXPECT_EQ(names(), expected);
}

// Kept also when the new run records nothing; a file of any content is kept, under
// the time it was last changed when it holds no item; an empty file is not kept.
TEST_F(KeptRecordings, WhateverWasThereIsKeptEvenWhenNothingIsRecorded) {
  const std::string previous(10000, 'p');
  std::ofstream(path_, std::ios::binary) << previous;
  const timespec times[2] = {{1767268800, 0}, {1767268800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path_);
  recorder.reset();
  const std::string kept = dir_ + "traffic.20260101T120000.000000000Z.json";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Kept the previous recording as " + kept + "\nNot found any avaliable messages to dump.\n");
  EXPECT_EQ(read_file(kept), previous);
  EXPECT_EQ(names(), std::set<std::string>{"traffic.20260101T120000.000000000Z.json"});

  std::ofstream(path_, std::ios::binary).flush();
  EXPECT_EQ(destroy(std::make_unique<JsonRecorder>(path_)), "Not found any avaliable messages to dump.\n");
  EXPECT_EQ(names(), (std::set<std::string>{"traffic.20260101T120000.000000000Z.json", "traffic.json"}));
}

// Records `count` items of about 100 bytes, numbered in their payloads, with `limits`.
std::string record_numbered(const std::string& path, int count, const RecordingLimits& limits) {
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path, limits);
  for (int i = 0; i < count; ++i) recorder->push("Joint_1@request", std::to_string(i) + " " + std::string(60, 'x'));
  recorder.reset();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The files of a run, oldest first (kept ones by the time in their names, then the
// current one): every file a complete array within the limit, and together the items in the order
// they were recorded: the newest `count`, or fewer where the oldest were removed.
// Returns the number of the first item still kept.
long expect_rolled_files(const std::vector<std::string>& files, const RecordingLimits& limits, long count) {
  long next = -1;
  std::uint64_t total = 0;
  for (const std::string& file : files) {
    const std::string text = read_file(file);
    total += text.size();
    EXPECT_LE(text.size(), limits.file_bytes) << file;
    const Recording recording = read_recording(text);
    EXPECT_EQ(recording.ending, Recording::Ending::Closed) << file << ": " << recording.error;
    EXPECT_FALSE(recording.items.empty()) << file;
    for (const RecordedItem& item : recording.items) {
      const long number = std::stol(item.payload);
      if (next >= 0) {
        EXPECT_EQ(number, next) << file;
      }
      next = number + 1;
    }
  }
  EXPECT_LE(total, limits.total_bytes);
  EXPECT_EQ(next, count);
  return files.empty() ? -1 : std::stol(read_recording(read_file(files.front())).items.front().payload);
}

TEST_F(KeptRecordings, RollsOverIntoCompleteArraysAtTheFileLimit) {
  const RecordingLimits limits{4096, 1u << 20};
  const std::string printed = record_numbered(path_, 150, limits);
  std::vector<std::string> files;
  for (const std::string& name : names()) {
    if (name != "traffic.json") files.push_back(dir_ + name);
  }
  files.push_back(path_);
  // About 15 KB in files of at most 4 KB, none removed.
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(expect_rolled_files(files, limits, 150), 0);
  const std::string rolled = "The dump path " + path_ + " reached its limit of 4096 bytes: rolling over to a new file.\n";
  EXPECT_EQ(count_of(printed, rolled), files.size() - 1);
  EXPECT_EQ(count_of(printed, "Kept the previous recording as "), files.size() - 1);
  EXPECT_EQ(count_of(printed, "Removed the oldest kept recording"), 0u);
  EXPECT_NE(printed.find("Dump 150 items in JsonRecorder.\n"), std::string::npos);
}

TEST_F(KeptRecordings, TheTotalBoundRemovesTheOldest) {
  // A kept recording of an earlier run, and room for two full kept files beside a full
  // current one.
  std::string earlier = "[";
  append_recording_item(earlier, "M@request", std::string(3000, 'e'), 1767268800250000000);
  std::ofstream(path_, std::ios::binary) << earlier << "]";
  const RecordingLimits limits{4096, 3 * 4096};
  const std::string printed = record_numbered(path_, 300, limits);
  std::vector<std::string> files;
  for (const std::string& name : names()) {
    if (name != "traffic.json") files.push_back(dir_ + name);
  }
  files.push_back(path_);
  EXPECT_LE(files.size(), 3u);
  EXPECT_GT(expect_rolled_files(files, limits, 300), 0);
  EXPECT_EQ(read_file(files.front()).find("eee"), std::string::npos);
  EXPECT_NE(printed.find("Removed the oldest kept recording " + dir_ + "traffic.20260101T120000.250000000Z.json\n"),
            std::string::npos);
  EXPECT_GE(count_of(printed, "Removed the oldest kept recording"), 2u);
}

// The dump is a pipe whose reader has gone: the first write fails. A new reader comes
// once it has, and gets nothing: later items are dropped without another attempt.
TEST(JsonRecorder, AFailingWriteIsReportedOnceAndCounted) {
  const std::string path = dump_path("broken_pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int first_reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first_reader, 0);
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path);
  close(first_reader);
  recorder->push("M@request", "1");
  recorder->push("M@reponse", "2");
  for (int wait = 0; wait < 1000 && !recorder->so_far().failed; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool broke = recorder->so_far().failed;
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  for (int i = 0; i < 3; ++i) recorder->push("M@request", "3");
  recorder.reset();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  char byte;
  const ssize_t read_back = read(reader, &byte, 1);  // 0: the writer has closed the pipe, having written nothing
  close(reader);
  std::remove(path.c_str());
  EXPECT_TRUE(broke) << "no write reached the pipe";
  EXPECT_EQ(read_back, 0);
  EXPECT_EQ(printed, "Failed to write the dump path " + path + ": Broken pipe. Later items are dropped.\n" +
                         "Dump 0 items in JsonRecorder.\n" + "Lost 5 recorder items: the dump " + path +
                         " is incomplete.\n");
}

// A FIFO as the dump path, with a reader that takes nothing until the test reads.
class DumpPipe {
 public:
  explicit DumpPipe(const char* name) : path_(dump_path(name)) {
    if (mkfifo(path_.c_str(), 0600) == 0) reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~DumpPipe() {
    if (reader_ >= 0) close(reader_);
    std::remove(path_.c_str());
  }
  DumpPipe(const DumpPipe&) = delete;
  DumpPipe& operator=(const DumpPipe&) = delete;

  bool ok() const { return reader_ >= 0; }
  const std::string& path() const { return path_; }

  // Everything the pipe gives until its writer closes it; at most a minute without data.
  std::string read_to_end() const {
    std::string text;
    char buffer[65536];
    for (int idle = 0; idle < 600;) {
      pollfd entry{reader_, POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) {
        ++idle;
        continue;
      }
      const ssize_t n = read(reader_, buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // The lines the stop prints after items were lost.
  std::string lost_lines(long written, long lost) const {
    return "Dump " + std::to_string(written) + " items in JsonRecorder.\n" + "Lost " + std::to_string(lost) +
           " recorder items: the dump " + path_ + " is incomplete.\n";
  }

 private:
  std::string path_;
  int reader_ = -1;
};

// The reader takes nothing until the pushes are done: the writer thread blocks, the
// queue fills up, and pushes go on without waiting.
TEST(JsonRecorder, AFullQueueDropsAndCountsWithoutWaiting) {
  const DumpPipe pipe("pipe");
  ASSERT_TRUE(pipe.ok());
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(pipe.path());
  constexpr int kItems = 40;
  const std::string megabyte(1 << 20, 'a');
  auto pushes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kItems; ++i) recorder->push("M@reponse", megabyte);
  });
  ASSERT_EQ(pushes.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a push waited on the file";

  auto drained = std::async(std::launch::async, [&pipe] { return pipe.read_to_end(); });
  recorder.reset();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  const Recording recording = read_recording(drained.get());
  ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  const long written = static_cast<long>(recording.items.size());
  const long lost = kItems - written;
  EXPECT_GT(lost, 0);
  for (const RecordedItem& item : recording.items) EXPECT_EQ(item.payload, megabyte);
  EXPECT_EQ(printed, "Recorder queue is full, dropping items until the dump file " + pipe.path() + " catches up.\n" +
                         pipe.lost_lines(written, lost));
}

// The reader never reads: the writer fills the pipe and then waits. The stop waits a
// second for the file to take data, then gives up and counts what did not go in.
TEST(JsonRecorder, AStopDoesNotWaitForAReaderThatNeverReads) {
  const DumpPipe pipe("stalled");
  ASSERT_TRUE(pipe.ok());
  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(pipe.path());
  constexpr int kItems = 200;  // 200 KiB, three times what a pipe holds
  for (int i = 0; i < kItems; ++i) recorder->push("M@reponse", std::string(1024, 'a'));
  auto stopped = std::async(std::launch::async, [&recorder] { recorder.reset(); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Read in any case, so that a writer still waiting ends.
  const std::string text = pipe.read_to_end();
  stopped.wait();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(in_time) << "the stop waited on the pipe";

  const Recording recording = read_recording(text);
  ASSERT_NE(recording.ending, Recording::Ending::Unreadable) << recording.error;
  const long written = static_cast<long>(recording.items.size());
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kItems);
  EXPECT_EQ(printed, "Stopped waiting for the dump path " + pipe.path() + ": it took no data for a second.\n" +
                         pipe.lost_lines(written, kItems - written));
}

// A tmpfs of a few pages of its own. Mounted only where the test has a mount namespace
// of its own (ctest runs every case in one, through support/isolated.sh, as root), so
// that nothing outside the test ever sees it.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    if (!private_mount_namespace()) {
      problem_ = "needs a mount namespace of its own (run through ctest as root: support/isolated.sh)";
      return;
    }
    char dir[] = "/tmp/small_disk_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      problem_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir, "tmpfs", 0, options.c_str()) != 0) {
      problem_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the disk is there, else why not.
  const std::string& problem() const { return problem_; }
  const std::string& dir() const { return dir_; }

 private:
  // isolated.sh runs the test in a mount namespace that its parent (ctest) is not in.
  static bool private_mount_namespace() {
    char own[64] = {}, parent[64] = {};
    const std::string parent_link = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    return readlink("/proc/self/ns/mnt", own, sizeof own - 1) > 0 &&
           readlink(parent_link.c_str(), parent, sizeof parent - 1) > 0 && std::strcmp(own, parent) != 0;
  }

  std::string dir_;
  std::string problem_;
  bool mounted_ = false;
};

// The length of an item's text in the dump, for a timestamp of 19 digits.
size_t item_text_size(const std::string& tag, const std::string& payload) {
  std::string text;
  append_recording_item(text, tag, payload, 1000000000000000000);
  return text.size();
}

// A disk that fills up exactly at the end of an item: the closing bracket has no room
// of its own, and takes the room of the last item.
TEST(JsonRecorder, ADumpOnAFullDiskIsStillClosed) {
  constexpr size_t kPage = 4096;
  SmallDisk disk(4 * kPage);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string path = disk.dir() + "/dump.json";
  // "[" and 16 items of 1023 bytes with their commas: 16 * 1024 bytes, the whole disk.
  const std::string tag = "M@reponse";
  std::string payload(1000, 'a');
  payload.resize(payload.size() + 1023 - item_text_size(tag, payload), 'a');
  ASSERT_EQ(item_text_size(tag, payload), 1023u);

  testing::internal::CaptureStdout();
  auto recorder = std::make_unique<JsonRecorder>(path);
  for (int i = 0; i < 17; ++i) recorder->push(tag, payload);
  recorder.reset();
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();

  const Recording recording = read_recording(read_file(path));
  EXPECT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  EXPECT_EQ(recording.items.size(), 15u);
  EXPECT_EQ(printed, "Failed to write the dump path " + path + ": No space left on device. Later items are dropped.\n" +
                         "Dump 15 items in JsonRecorder.\n" + "Lost 2 recorder items: the dump " + path +
                         " is incomplete.\n");
  std::remove(path.c_str());
}

}  // namespace
