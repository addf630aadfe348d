#pragma once
// The recorder's dump file. It is opened when the bridge starts, so that a path that
// cannot be written is known at once, yet it is left exactly as it was until the first
// item is written: a run that records nothing leaves an existing file untouched and
// creates none. Opening never waits: a FIFO without a reader is refused at once. A
// write to a pipe whose reader is slow waits for room, until the file is abandoned.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

class DumpFile {
 public:
  DumpFile() = default;
  ~DumpFile();
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  // Opens an existing file for writing without changing it, or creates a missing one
  // (removed again by close() when nothing was written). False when neither works at
  // once; errno tells why.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // A regular file, which can be cut back; not a pipe or a device.
  bool regular() const { return regular_; }

  // Appends the bytes; the first write empties the file first. Returns how many bytes
  // reached the file: all of them, or fewer after a failure, with errno telling why
  // (ECANCELED once the file was abandoned).
  size_t write(const char* data, size_t size);
  // Cuts the file back to `size` bytes, as after a write that failed half-way.
  void truncate(off_t size);
  // Closes the file; a file that this object created and never wrote to is removed.
  void close();

  // Bytes the file has taken so far, and whether a write waits for room now (a pipe
  // that its reader does not empty); readable from any thread.
  std::uint64_t taken() const { return taken_; }
  bool waiting_for_room() const { return waiting_; }
  // From any thread: a write waiting for room returns at once, and later writes fail.
  void abandon();

 private:
  // Waits until the file takes bytes again; false once it is abandoned.
  bool wait_for_room();

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool written_ = false;
  bool regular_ = false;
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> waiting_{false};
};
