#pragma once
// Streams recorded items into the dump file from a thread of its own, behind a bounded
// queue: recording an item only copies it into the queue, so no device thread ever
// waits on the disk. An item that finds the queue full (the disk is slower than the
// traffic), and every item after a write failed, is dropped and counted; each of the
// two is reported once, when it first happens.

#include "dump_file.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class DumpWriter {
 public:
  struct Totals {
    long written = 0;     // items in the file
    long dropped = 0;     // items lost: queue full, or the file could not take them
    bool failed = false;  // a write failed; the file may lack items or its closing bracket
  };

  DumpWriter() = default;
  ~DumpWriter();
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // Opens the file (see DumpFile) and starts the writer thread; false when the file
  // cannot be opened.
  bool open(const std::string& path);
  // Stamps the item with the wall-clock time and queues it; callable from any thread.
  // Ignored unless open and not yet closed.
  void push(std::string_view tag, std::string_view payload);
  // Writes what is queued, closes the array and the file, and ends the thread.
  // Later calls return the same totals.
  Totals close();
  // What the file holds and what was lost so far; callable from any thread.
  Totals so_far();

 private:
  void write_loop();
  void write_batch(const std::string& batch);
  void report_write_failure(int error);

  std::string path_;
  DumpFile file_;

  // The queue: items packed one after the other, each a header and its bytes.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool accepting_ = false;
  bool closing_ = false;
  long overflowed_ = 0;

  // The writer thread's own; the counts are read by so_far() too.
  std::string text_;
  std::vector<size_t> item_ends_;
  off_t file_size_ = 0;
  std::atomic<long> written_{0};
  std::atomic<long> lost_{0};
  std::atomic<bool> failed_{false};

  std::thread thread_;
  bool closed_ = false;
  Totals totals_;
};
