// dumpview on dumps written by the recorder: whole, without their closing bracket, and
// cut inside the last item.
#include "process.h"
#include "recording/recorder.h"
#include "recording/recording_format.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ProcessOptions;

namespace {

// Runs the dumpview program on recordings and compares its exit status and printed lines with what
// the recording holds. One fixture lets the real recorder write the dump and then damages it as an
// interrupted run would; the other builds a dump with fixed times and devices to test the
// selection options. In both, the file is made before each test and removed after it, and the
// expected lines are derived from the same items that were written. A last test limits the
// program's memory to show that it reads the dump as a stream.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output and standard error
};

// Waits for the exit before taking the lines, so the output is complete. A run that prints nothing
// gives an empty list.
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

// Opened in binary mode, so the text is byte for byte what was written. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The recorder stamps the items itself, so the fixture reads the dump back once to learn the times
// that dumpview should print.
class Dumpview : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "dumpview_" + std::to_string(getpid()) + ".json";
    testing::internal::CaptureStdout();
    {
      // The recorder lives only in this block: the file has its closing bracket, which the tests
      // cut off again, once the recorder is destroyed.
      JsonRecorder recorder(path_);
      for (const auto& [tag, payload] : items_) recorder.push(tag, payload);
    }
    testing::internal::GetCapturedStdout();
    text_ = read_file(path_);
    const Recording recording = read_recording(text_);
    // The expected lines index the timestamps by item, so an incomplete recording has to stop the
    // test here.
    ASSERT_EQ(recording.items.size(), items_.size());
    for (const RecordedItem& item : recording.items) timestamps_.push_back(std::to_string(item.timestamp));
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Replaces the whole dump. The temporary stream is closed at the end of the statement, so
  // dumpview, started afterwards, sees all of it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  // The lines dumpview prints for the first `count` items.
  std::vector<std::string> item_lines(size_t count, bool all_hex) const {
    // One row for each entry of items_, in the same order; a new item needs a row here. The last
    // payload is made of a brace, a newline and a brace, and is shown as hex because a raw newline
    // would split the output line.
    const char* shown[][2] = {{"text", R"({"method":"GET","reqTarget":"/state"})"},
                              {"hex", "1a"},
                              {"hex", "1a3fc00000400000"},
                              {"hex", "7b0a7d"}};
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      const std::string kind = all_hex ? "hex" : shown[i][0];
      std::string payload = shown[i][1];
      // Only the first item is normally shown as text, so only its payload changes under --hex.
      if (all_hex && i == 0) payload = "7b226d6574686f64223a22474554222c22726571546172676574223a222f7374617465227d";
      lines.push_back(timestamps_[i] + "\t" + items_[i].first + "\t" + kind + "\t" + payload);
    }
    return lines;
  }

  // The binary payloads are built with an explicit length, since the eight bytes contain zeros at
  // which a plain C string would end.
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
  // The last character is the closing bracket; without it the dump looks like one whose writer was
  // killed between items.
  const std::string unterminated = text_.substr(0, text_.size() - 1);
  // Taking five more characters cuts into the fourth item, so three are printed and the note says
  // so. An empty file counts as unfinished, not as unreadable. Each case still exits with status
  // 0.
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
  // Read as a stream: the items before the fault are printed, then the fault.
  write("[[\"t\",\"p\",1]]garbage");
  Outcome run = dumpview({path_});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 2u);
  // Searched for, not compared by position, because the item and the complaint come through
  // different streams and may arrive in either order.
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "1\tt\ttext\tp"), run.lines.end());
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                      "dumpview: " + path_ + " is not a traffic dump: text after the closing bracket"),
            run.lines.end());

  run = dumpview({path_ + ".missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{"dumpview: cannot read " + path_ + ".missing"});

  // Mistakes on the command line give status 2 and this text, while a dump that is missing or
  // damaged gives status 1 without it.
  const std::string usage = "usage: dumpview [--hex] [--device NAME]... [--from TIME] [--to TIME] FILE";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--bogus", path_}, {path_, path_}, {"--device"}, {path_, "--from"}}) {
    run = dumpview(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.lines, std::vector<std::string>{usage});
  }
  run = dumpview({"--to", "yesterday", path_});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "dumpview: yesterday is not a time: nanoseconds since the epoch or a UTC time", usage}));
}

// A recording written item by item with known times and devices.
class DumpviewSelection : public ::testing::Test {
 protected:
  // Writes the brackets and commas itself and leaves only the items to the recorder's own
  // formatting function, which takes the timestamp and form that the recorder would otherwise
  // choose.
  void SetUp() override {
    path_ = testing::TempDir() + "dumpview_selection_" + std::to_string(getpid()) + ".json";
    std::string text = "[";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) text += ",";
      append_recording_item(text, items_[i].tag, items_[i].payload, items_[i].timestamp, items_[i].form);
    }
    std::ofstream(path_, std::ios::binary) << text << "]";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // 2026-01-01T00:00:00Z and the seconds after it.
  static constexpr std::int64_t kNewYear = 1767225600LL * 1000000000LL;
  // The items lie 0, 1, 2 and 3.5 seconds after the start of the year, with the two devices taking
  // turns, so each filter picks a different set.
  const std::vector<RecordedItem> items_ = {
      {"Joint_1@request", "a", kNewYear, PayloadForm::Text},
      {"Joint_2@request", "ABC", kNewYear + 1000000000, PayloadForm::Binary},
      {"Joint_1@reponse", "b", kNewYear + 2000000000, PayloadForm::Text},
      {"Joint_2@reponse", "c", kNewYear + 3500000000, PayloadForm::Text},
  };
  std::string path_;
};

TEST_F(DumpviewSelection, KeepsTheItemsOfTheNamedDevicesAndTimes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> shown;
  };
  const std::string second = std::to_string(kNewYear + 1000000000);
  // Both time limits are inclusive: the item exactly at one second is kept by --from and by --to.
  // Several devices add up, while device and time limits must both hold. A device name must match
  // in full, so Joint selects nothing. A time without the final Z is read as UTC as well.
  const Case cases[] = {
      {{}, {0, 1, 2, 3}},
      {{"--device", "Joint_1"}, {0, 2}},
      {{"--device", "Joint_2", "--device", "Joint_1"}, {0, 1, 2, 3}},
      {{"--device", "Joint"}, {}},
      {{"--from", second}, {1, 2, 3}},
      {{"--to", second}, {0, 1}},
      {{"--from", "2026-01-01T00:00:01.5Z", "--to", "2026-01-01T00:00:03.5Z"}, {2, 3}},
      {{"--from", "2026-01-01T00:00:02", "--device", "Joint_2"}, {3}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(path_);
    const Outcome run = dumpview(args);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected;
    for (size_t i : c.shown) {
      const RecordedItem& item = items_[i];
      // A binary payload is shown in hex, even when its bytes are letters.
      const bool binary = item.form == PayloadForm::Binary;
      expected.push_back(std::to_string(item.timestamp) + "\t" + item.tag + (binary ? "\thex\t414243" : "\ttext\t" + item.payload));
    }
    EXPECT_EQ(run.lines, expected) << testing::PrintToString(c.args);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A dump of 32 MiB read with 24 MiB of data memory: only a reader that holds one item
// at a time gets through it.
TEST_F(DumpviewSelection, ReadsADumpLargerThanItsMemory) {
  const std::string big = testing::TempDir() + "dumpview_big_" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string payload(4000, 'p');
    std::string text = "[";
    for (int i = 0; i < 8192; ++i) {
      if (i > 0) text += ",";
      // Of the 8192 items only numbers 7 and 4103 belong to Joint_9, one in each half of the file,
      // so the second is found only by reading past far more data than the limit allows.
      append_recording_item(text, i % 4096 == 7 ? "Joint_9@reponse" : "Joint_1@reponse", payload, kNewYear + i);
      // Writes out about a mebibyte at a time. The comma depends on the item number and not on the
      // text being empty, so items stay separated across these writes.
      if (text.size() > (1u << 20)) {
        out << text;
        text.clear();
      }
    }
    out << text << "]";
  }
  ProcessOptions options;
  // The shell sets the limit, 24576 KiB, on itself and then becomes dumpview through exec, so the
  // limit and the exit status are dumpview's. The program and the file are passed as $0 and $1,
  // which keeps their paths out of the quoted command.
  options.args = {"-c", "ulimit -d 24576 && exec \"$0\" --device Joint_9 \"$1\"",
                  test_support::built_program("tools/dumpview/dumpview"), big};
  options.merge_stderr = true;
  ChildProcess process("/bin/sh", options);
  const int status = process.wait_exit(60s);
  const auto lines = process.lines();
  // Removed before the checks, because a fatal one would return early and leave the large file
  // behind.
  std::remove(big.c_str());
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(std::to_string(kNewYear + 7) + "\tJoint_9@reponse\ttext\tpppp", 0), 0u);
  EXPECT_EQ(lines[1].rfind(std::to_string(kNewYear + 4096 + 7) + "\tJoint_9@reponse\ttext\tpppp", 0), 0u);
}
#endif


}  // namespace
