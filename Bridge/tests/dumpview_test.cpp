// dumpview on dumps written by the recorder: whole, without their closing bracket, and
// cut inside the last item.
#include "process.h"
#include "recorder.h"
#include "recording_format.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ProcessOptions;

namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output and standard error
};

Outcome dumpview(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.merge_stderr = true;
  ChildProcess process(test_support::built_program("tools/dumpview/dumpview"), options);
  Outcome run;
  run.status = process.wait_exit(10s);
  run.lines = process.lines();
  return run;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Dumpview : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "dumpview_" + std::to_string(getpid()) + ".json";
    testing::internal::CaptureStdout();
    {
      JsonRecorder recorder(path_);
      for (const auto& [tag, payload] : items_) recorder.push(tag, payload);
    }
    testing::internal::GetCapturedStdout();
    text_ = read_file(path_);
    const Recording recording = read_recording(text_);
    ASSERT_EQ(recording.items.size(), items_.size());
    for (const RecordedItem& item : recording.items) timestamps_.push_back(std::to_string(item.timestamp));
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  // The lines dumpview prints for the first `count` items.
  std::vector<std::string> item_lines(size_t count, bool all_hex) const {
    const char* shown[][2] = {{"text", R"({"method":"GET","reqTarget":"/state"})"},
                              {"hex", "1a"},
                              {"hex", "1a3fc00000400000"},
                              {"hex", "7b0a7d"}};
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      const std::string kind = all_hex ? "hex" : shown[i][0];
      std::string payload = shown[i][1];
      if (all_hex && i == 0) payload = "7b226d6574686f64223a22474554222c22726571546172676574223a222f7374617465227d";
      lines.push_back(timestamps_[i] + "\t" + items_[i].first + "\t" + kind + "\t" + payload);
    }
    return lines;
  }

  const std::vector<std::pair<std::string, std::string>> items_ = {
      {"Joint_1@request", R"({"method":"GET","reqTarget":"/state"})"},
      {"Joint_1@request", std::string("\x1a", 1)},
      {"Joint_1@reponse", std::string("\x1a\x3f\xc0\x00\x00\x40\x00\x00", 8)},
      {"Joint_1@reponse", "{\n}"},
  };
  std::string path_;
  std::string text_;
  std::vector<std::string> timestamps_;
};

TEST_F(Dumpview, PrintsEveryItemWithBinaryPayloadsInHex) {
  for (bool all_hex : {false, true}) {
    std::vector<std::string> args = {path_};
    if (all_hex) args.insert(args.begin(), "--hex");
    const Outcome run = dumpview(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, item_lines(items_.size(), all_hex));
  }
}

TEST_F(Dumpview, ReadsWhatAKilledBridgeLeft) {
  struct Case {
    const char* what;
    std::string text;
    size_t items;
    std::string note;
  };
  const std::string unterminated = text_.substr(0, text_.size() - 1);
  const Case cases[] = {
      {"no closing bracket", unterminated, items_.size(),
       "dumpview: " + path_ + " has no closing bracket (the bridge did not finish the file); 4 items"},
      {"last item cut short", unterminated.substr(0, unterminated.size() - 5), items_.size() - 1,
       "dumpview: " + path_ +
           " has no closing bracket and its last item is cut short (the bridge did not finish the file); 3 complete items"},
      {"created, never written", "", 0,
       "dumpview: " + path_ + " has no closing bracket (the bridge did not finish the file); 0 items"},
  };
  for (const Case& c : cases) {
    write(c.text);
    const Outcome run = dumpview({path_});
    EXPECT_EQ(run.status, 0) << c.what;
    std::vector<std::string> expected = item_lines(c.items, false);
    expected.push_back(c.note);
    std::vector<std::string> lines = run.lines;
    // Standard error is unbuffered, standard output is not: compare as sets.
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected) << c.what;
  }
}

TEST_F(Dumpview, RefusesWhatItCannotRead) {
  write("[[\"t\",\"p\",1]]garbage");
  Outcome run = dumpview({path_});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].rfind("dumpview: " + path_ + " is not a traffic dump: ", 0), 0u) << run.lines[0];

  run = dumpview({path_ + ".missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{"dumpview: cannot read " + path_ + ".missing"});

  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--bogus", path_}, {path_, path_}}) {
    run = dumpview(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.lines, std::vector<std::string>{"usage: dumpview [--hex] FILE"});
  }
}

}  // namespace
