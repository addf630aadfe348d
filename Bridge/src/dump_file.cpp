/*
 * Writes a file through a bare descriptor, putting off any change to existing content until the
 * first write and remembering whether the file is its own to remove.
 */
#include "dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

DumpFile::~DumpFile() { close(); }

bool DumpFile::open(const std::string& path) {
  close();
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    // With O_EXCL this succeeds only if the file is made here, so close() never removes one that
    // another process created in between.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
  }
  if (fd_ < 0) return false;
  struct stat status {};
  regular_ = fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
  return true;
}

size_t DumpFile::write(const char* data, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  if (!written_) {
    written_ = true;
    if (regular_ && ftruncate(fd_, 0) != 0) return 0;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void DumpFile::truncate(off_t size) {
  if (fd_ < 0 || !regular_) return;
  // Cutting does not move the write position: cut from 120 to 100 bytes, the next write would
  // otherwise leave 20 zero bytes before it.
  if (ftruncate(fd_, size) == 0) lseek(fd_, size, SEEK_SET);
}

void DumpFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (created_ && !written_) unlink(path_.c_str());
  created_ = false;
  written_ = false;
}
