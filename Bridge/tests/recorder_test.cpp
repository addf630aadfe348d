#include "json.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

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

TEST(JsonRecorder, FailuresToDump) {
  const std::string unused = dump_path("unused.json");
  EXPECT_EQ(destroy(std::make_unique<JsonRecorder>(unused)), "Not found any avaliable messages to dump.\n");
  EXPECT_NE(access(unused.c_str(), F_OK), 0);

  for (const std::string& path : {dump_path("missing-dir/dump.json"), std::string()}) {
    auto recorder = std::make_unique<JsonRecorder>(path);
    recorder->push("M@request", "x");
    EXPECT_EQ(destroy(std::move(recorder)),
              "Dump 1 items in JsonRecorder.\nFiled to open the dump path " + path + "\n");
  }
}

}  // namespace
