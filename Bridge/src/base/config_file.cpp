#include "base/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a path names when it is not a regular file, as the refusal says it.
const char* kind_of(mode_t mode) {
  struct Kind {
    mode_t type;
    const char* name;
  };
  static constexpr Kind kKinds[] = {
      {S_IFDIR, "a directory"},    {S_IFIFO, "a FIFO"},    {S_IFCHR, "a character device"},
      {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"},
  };
  for (const Kind& kind : kKinds) {
    if ((mode & S_IFMT) == kind.type) return kind.name;
  }
  return "of an unknown kind";
}

std::string too_large(long long size) {
  return "larger than " + std::to_string(kMaxConfigFileBytes >> 20) + " MiB (" + std::to_string(size) + " bytes)";
}

// Owns the descriptor, so that every return closes it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool read_config_file(const std::string& path, std::string& text, std::string& error) {
  text.clear();
  // Without O_NONBLOCK, opening a FIFO waits for its writer.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = std::string("not a regular file (") + kind_of(status.st_mode) + ")";
    return false;
  }
  if (static_cast<unsigned long long>(status.st_size) > kMaxConfigFileBytes) {
    error = too_large(status.st_size);
    return false;
  }
  text.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      text.clear();
      return false;
    }
    // A file that grew since fstat is read no further than the bound.
    if (text.size() + static_cast<size_t>(got) > kMaxConfigFileBytes) {
      error = too_large(static_cast<long long>(text.size()) + got);
      text.clear();
      return false;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
}
