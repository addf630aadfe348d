#pragma once
// A pseudo-terminal opened by a test: the test holds the master side and hands
// the terminal side's path to the code under test.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace test_support {

class PtyPair {
 public:
  PtyPair() {
    // Not inherited: a child holding the master would keep the terminal from hanging up.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0) {
      path_ = name;
    }
  }
  ~PtyPair() { hang_up(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return !path_.empty(); }

  // Closes the master side, as an unplugged adapter would: the kernel hangs the
  // terminal side up and removes its path.
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  int master() const { return master_; }
  const std::string& path() const { return path_; }  // "/dev/pts/N"

  bool write_text(const std::string& text) const {
    return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // What the terminal side wrote, waiting up to `timeout_ms` for the first bytes.
  std::string read_text(int timeout_ms) const {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1 || !(p.revents & POLLIN)) return {};
    char buffer[256];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace test_support
