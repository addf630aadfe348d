// imusim: stands in for the IMU on a pseudo-terminal, streaming frames at a set
// rate until a frame count is reached or SIGINT/SIGTERM arrives.

#include "frame_encoder.h"
#include "sim_options.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace imusim {

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

void install_stop_handlers() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal must cut the pause between writes short.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The master side stays open until exit. The simulator also keeps the terminal
// side open, so the line survives readers coming and going and can be set raw
// before anyone attaches (no echo, no line editing).
class PseudoTerminal {
 public:
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool open(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
      error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    path_ = name;
    // Writes never block: with no reader the line's buffer fills and frames are dropped.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    if (slave_ < 0 || tcgetattr(slave_, &raw) != 0) {
      error = "cannot open " + path_ + ": " + std::strerror(errno);
      return false;
    }
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    return true;
  }

  int master() const { return master_; }
  const std::string& path() const { return path_; }

  // Whatever a reader writes to the line is thrown away.
  void drain() {
    char scratch[512];
    for (int i = 0; i < 64 && read(master_, scratch, sizeof scratch) > 0; ++i) {
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

void sleep_ms(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// When frames reached the line: "<frames> <ns>" says that frames 0 to frames - 1
// had been written (or dropped) by wall-clock time ns, so that a reader can date a
// frame by its system_time_ms.
class WriteTimes {
 public:
  WriteTimes() = default;
  ~WriteTimes() {
    if (file_) std::fclose(file_);
  }
  WriteTimes(const WriteTimes&) = delete;
  WriteTimes& operator=(const WriteTimes&) = delete;

  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
  }

  void note(uint64_t frames) {
    if (!file_) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(file_, "%llu %lld\n", static_cast<unsigned long long>(frames),
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }

 private:
  std::FILE* file_ = nullptr;
};

class Streamer {
 public:
  Streamer(const SimOptions& options, int fd, WriteTimes& times) : options_(options), fd_(fd), times_(times) {}

  // One write of up to --burst frames, no more than `max_frames`.
  void send_burst(uint64_t max_frames) {
    Bytes bytes;
    const uint64_t frames = std::min<uint64_t>(options_.burst, max_frames);
    for (uint64_t i = 0; i < frames; ++i) append_frame(bytes);
    if (!pending_.empty()) write_pending();
    if (!pending_.empty()) {
      dropped_ += frames;
      return;
    }
    write_pieces(bytes);
    if (pending_.empty()) times_.note(frame_index_);
  }

  uint64_t frames() const { return frame_index_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void append_frame(Bytes& out) {
    for (uint32_t i = 0; i < options_.garbage; ++i) out.push_back(next_garbage());
    ImuValues values = options_.values;
    values.system_time_ms = static_cast<uint32_t>(options_.values.system_time_ms + frame_index_);
    Bytes payload;
    for (uint8_t tag : options_.items) {
      const Bytes item = encode_item(tag, values);
      payload.insert(payload.end(), item.begin(), item.end());
    }
    const bool corrupt = options_.bad_crc_every > 0 && frame_index_ % options_.bad_crc_every == 0;
    const Bytes frame = encode_frame(payload, corrupt);
    out.insert(out.end(), frame.begin(), frame.end());
    ++frame_index_;
  }

  // Deterministic junk that can never begin a frame.
  uint8_t next_garbage() {
    garbage_state_ = garbage_state_ * 1103515245u + 12345u;
    const uint8_t b = static_cast<uint8_t>(garbage_state_ >> 16);
    return b == 0x5A ? 0x00 : b;
  }

  // A piece that does not fit is finished first, before any new frame, so that
  // the stream never holds a torn frame.
  void write_pieces(const Bytes& bytes) {
    const size_t piece = options_.split > 0 ? options_.split : bytes.size();
    for (size_t offset = 0; offset < bytes.size(); offset += piece) {
      if (offset > 0 && options_.split_gap_ms > 0) sleep_ms(options_.split_gap_ms);
      const size_t n = std::min(piece, bytes.size() - offset);
      const ssize_t written = write(fd_, bytes.data() + offset, n);
      if (written < static_cast<ssize_t>(n)) {
        pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset + std::max<ssize_t>(written, 0)), bytes.end());
        return;
      }
    }
  }

  void write_pending() {
    const ssize_t written = write(fd_, pending_.data(), pending_.size());
    if (written > 0) pending_.erase(pending_.begin(), pending_.begin() + written);
  }

  const SimOptions& options_;
  int fd_;
  WriteTimes& times_;
  uint64_t frame_index_ = 0;
  uint64_t dropped_ = 0;
  uint32_t garbage_state_ = 1;
  Bytes pending_;
};

timespec add_ns(timespec t, long long ns) {
  long long total = static_cast<long long>(t.tv_nsec) + ns;
  t.tv_sec += static_cast<time_t>(total / 1000000000LL);
  t.tv_nsec = static_cast<long>(total % 1000000000LL);
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Paces the writes; a writer that fell behind restarts from now instead of catching up.
class Pacer {
 public:
  explicit Pacer(double rate_hz) : period_ns_(std::max(1LL, std::llround(1e9 / rate_hz))) {
    clock_gettime(CLOCK_MONOTONIC, &next_);
  }

  void wait_next() {
    next_ = add_ns(next_, period_ns_);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (before(add_ns(next_, period_ns_), now)) next_ = now;
    while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR) {
    }
  }

 private:
  long long period_ns_;
  timespec next_{};
};

void linger(uint32_t ms) {
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end = add_ns(end, static_cast<long long>(ms) * 1000000LL);
  while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

int run(const SimOptions& options) {
  install_stop_handlers();
  PseudoTerminal pty;
  std::string error;
  if (!pty.open(error)) {
    std::fprintf(stderr, "imusim: %s\n", error.c_str());
    return 1;
  }
  WriteTimes times;
  if (!options.write_times.empty() && !times.open(options.write_times)) {
    std::fprintf(stderr, "imusim: cannot write %s: %s\n", options.write_times.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("imusim: port %s\n", pty.path().c_str());

  Streamer streamer(options, pty.master(), times);
  Pacer pacer(options.rate_hz);
  const auto remaining = [&] { return options.count == 0 ? UINT64_MAX : options.count - streamer.frames(); };
  while (!g_stop && remaining() > 0) {
    pty.drain();
    streamer.send_burst(remaining());
    if (remaining() > 0) pacer.wait_next();
  }
  if (remaining() == 0) linger(options.linger_ms);

  std::printf("imusim: done, %llu frames, %llu dropped\n", static_cast<unsigned long long>(streamer.frames()),
              static_cast<unsigned long long>(streamer.dropped()));
  return 0;
}

}  // namespace

}  // namespace imusim

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  imusim::SimOptions options;
  std::string error;
  switch (imusim::parse_options(argc, argv, options, error)) {
    case imusim::ParseResult::Help:
      std::fputs(imusim::usage_text().c_str(), stdout);
      return 0;
    case imusim::ParseResult::Error:
      std::fprintf(stderr, "imusim: %s\n", error.c_str());
      return 2;
    case imusim::ParseResult::Run:
      break;
  }
  return imusim::run(options);
}
