#pragma once
// Streams recorded items into the dump file from a thread of its own, behind a bounded
// queue: recording an item only copies it into the queue, so no device thread ever
// waits on the disk. An item that finds the queue full (the disk is slower than the
// traffic), and every item after a write failed, is dropped and counted; each of the
// two is reported once, when it first happens. Closing waits for the writer as long
// as it works, but gives up on a file that has taken nothing for a second while the
// writer waits for room in it (a pipe nobody reads), or after ten seconds in all, and
// counts what it could not write. On a full disk the closing bracket still goes in, in
// the room of the last items if need be.
//
// The recording is bounded on disk. A regular file that would grow past its limit with
// the next item is closed as a complete array and kept beside the path like an earlier
// run's recording (see kept_recordings.h), and a new file is begun at the path; the
// oldest kept recordings are removed so that they and a full current file stay within
// the total. A single item larger than the limit makes a file of its own.

#include "recording/dump_file.h"
#include "recording/recording_format.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// How many bytes the recording may take on disk.
struct RecordingLimits {
  static constexpr std::uint64_t kDefaultFileBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kDefaultTotalBytes = std::uint64_t{4} << 30;
  std::uint64_t file_bytes = kDefaultFileBytes;    // one file, the current one or a kept one
  std::uint64_t total_bytes = kDefaultTotalBytes;  // the current file and the kept recordings together
};

class DumpWriter {
 public:
  struct Totals {
    long written = 0;     // items in the files of this run
    long dropped = 0;     // items lost: queue full, or the file could not take them
    bool failed = false;  // a write failed; the file may lack items or its closing bracket
    long rolled = 0;      // files this run closed when full and kept
    long removed = 0;     // kept recordings removed to stay within the limits
  };

  DumpWriter() = default;
  ~DumpWriter();
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // Keeps the file already at the path, opens the path (see DumpFile) and starts the
  // writer thread; false when the path cannot be opened.
  bool open(const std::string& path, const RecordingLimits& limits);
  // Stamps the item with the wall-clock time and queues it; callable from any thread.
  // Ignored unless open and not yet closed.
  void push(std::string_view tag, std::string_view payload, PayloadForm form);
  // Writes what is queued, closes the array and the file, and ends the thread.
  // Later calls return the same totals.
  Totals close();
  // What the file holds and what was lost so far; callable from any thread.
  Totals so_far();

  // How long closing waits for a file that takes no data, and for the writer in all.
  static constexpr std::chrono::seconds kStallLimit{1};
  static constexpr std::chrono::seconds kCloseLimit{10};

 private:
  void write_loop();
  void write_batch(const std::string& batch);
  // Writes the items gathered in text_, keeping those that reached the file whole.
  void write_text();
  // Whether the file is to be closed before an item of `size` bytes.
  bool full_before(size_t size) const;
  // What the kept recordings may take.
  std::uint64_t kept_bytes() const;
  // Closes the full file, keeps it, and begins a new one at the path.
  void roll_over();
  // Ends the array: its closing bracket, after the last items if it does not fit.
  void close_array();
  // False when the writer stalled or took too long.
  bool wait_for_writer();
  void report_write_failure(int error);

  std::string path_;
  RecordingLimits limits_;
  DumpFile file_;

  // The queue: items packed one after the other, each a header and its bytes.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool accepting_ = false;
  bool closing_ = false;
  long overflowed_ = 0;

  std::condition_variable finished_cv_;
  bool finished_ = false;  // the writer thread is done

  // The writer thread's own; the counts are read by so_far() too, and by close() after
  // the thread has ended.
  std::string text_;
  std::string item_;
  std::vector<size_t> item_ends_;
  long file_items_ = 0;  // items in the current file
  // Where the last items in the file end (the first entry may be the end of the
  // opening bracket), for giving their room to the closing bracket.
  std::deque<off_t> file_item_ends_;
  off_t file_size_ = 0;
  std::atomic<long> written_{0};
  std::atomic<long> lost_{0};
  std::atomic<bool> failed_{false};
  std::atomic<long> rolled_{0};
  std::atomic<long> removed_{0};

  std::thread thread_;
  bool closed_ = false;
  Totals totals_;
};
