#include "recording/dump_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

DumpFile::~DumpFile() { close(); }

bool DumpFile::open(const std::string& path) {
  close();
  path_ = path;
  // Non-blocking, so that a FIFO without a reader fails (ENXIO) instead of waiting.
  fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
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
    if (abandoned_) {
      errno = ECANCELED;
      break;
    }
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      taken_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_room()) continue;
      errno = ECANCELED;
      break;
    }
    if (n == 0) errno = EIO;
    break;
  }
  return done;
}

bool DumpFile::wait_for_room() {
  // In short steps, so that abandoning is seen soon without a second descriptor.
  pollfd room{fd_, POLLOUT, 0};
  waiting_ = true;
  bool room_came = false;
  while (!abandoned_ && !room_came) room_came = poll(&room, 1, 100) != 0;
  waiting_ = false;
  return room_came;
}

void DumpFile::abandon() { abandoned_ = true; }

void DumpFile::truncate(off_t size) {
  if (fd_ < 0 || !regular_) return;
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
