#pragma once
// The recorder's dump file. It is opened when the bridge starts, so that a path that
// cannot be written is known at once, yet it is left exactly as it was until the first
// item is written: a run that records nothing leaves an existing file untouched and
// creates none.

#include <sys/types.h>

#include <string>

class DumpFile {
 public:
  DumpFile() = default;
  ~DumpFile();
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  // Opens an existing file for writing without changing it, or creates a missing one
  // (removed again by close() when nothing was written). False when neither works;
  // errno tells why.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }

  // Appends the bytes; the first write empties the file first. Returns how many bytes
  // reached the file: all of them, or fewer after a failure, with errno telling why.
  size_t write(const char* data, size_t size);
  // Cuts the file back to `size` bytes, as after a write that failed half-way.
  void truncate(off_t size);
  // Closes the file; a file that this object created and never wrote to is removed.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool written_ = false;
  bool regular_ = false;
};
