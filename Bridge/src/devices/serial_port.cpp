/*
 * Opens, configures, checks and talks over serial terminals under /dev. A name becomes a path in
 * serial_port_path(), which opening and checking share, so both judge the same file. An opened
 * descriptor goes through serial_port_configure() to get its speed and raw mode;
 * serial_port_line_problem() instead examines a port by itself and leaves nothing open. One table
 * of speeds serves the support test, the printed list and the configuration, so a new rate needs
 * only a new row.
 */
#include "devices/serial_port.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct BaudRow {
  int rate;
  speed_t bits;
};

constexpr BaudRow kBaudTable[] = {
    {9600, B9600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Leaves *bits untouched when the rate is not in the table, so callers must test the result before
// using it.
bool baud_bits(int rate, speed_t* bits) {
  for (const BaudRow& row : kBaudTable) {
    if (row.rate == rate) {
      *bits = row.bits;
      return true;
    }
  }
  return false;
}

}  // namespace

bool serial_port_baud_supported(int baud_rate) {
  speed_t bits;
  return baud_bits(baud_rate, &bits);
}

std::string serial_port_supported_baud_rates() {
  std::string rates;
  for (const BaudRow& row : kBaudTable) rates += (rates.empty() ? "" : ", ") + std::to_string(row.rate);
  return rates;
}

namespace {

// "/dev/" goes before any name not under /dev, so an absolute path elsewhere is not read.
bool outside_dev(const char* name) { return name[0] == '/' && std::strncmp(name, "/dev/", 5) != 0; }

const char* const kReadPaths = "only paths under /dev/ and bare names (ttyUSB0, read as /dev/ttyUSB0) are read";

}  // namespace

std::string serial_port_name_problem(const std::string& name) {
  return outside_dev(name.c_str()) ? printable_text(name) + " is a path outside /dev: " + kReadPaths : "";
}

std::string serial_port_path(const char* name) {
  // Whole, however long: stable names under /dev/serial/by-id run to 90 characters.
  if (std::strncmp(name, "/dev/", 5) == 0) return name;
  return std::string("/dev/") + name;
}

int serial_port_open(const char* name) {
  const int fd = serial_port_try_open(name);
  if (fd < 0) {
    if (outside_dev(name)) {
      log_event_stderr(LOG_ERR, nullptr, "Error opening %s: %s: %s is a path outside /dev: %s\n",
                       printable_text(serial_port_path(name)).c_str(), std::strerror(-fd),
                       printable_text(name).c_str(), kReadPaths);
    } else {
      log_event_stderr(LOG_ERR, nullptr, "Error opening %s: %s\n", printable_text(serial_port_path(name)).c_str(),
                       std::strerror(-fd));
    }
  }
  return fd;
}

// Logs nothing and returns the negated errno, which serial_port_open() turns back into a message.
// O_NOCTTY keeps the port from becoming the process's controlling terminal, where a hang-up or an
// interrupt character could signal the process.
int serial_port_try_open(const char* name) {
  const int fd = open(serial_port_path(name).c_str(), O_RDWR | O_NOCTTY);
  return fd < 0 ? -errno : fd;
}

// Returns the same descriptor on success and -1 on failure. It does not close the descriptor on
// failure, so that stays with the caller.
int serial_port_configure(int fd, int baud_rate) {
  // Only a terminal returns at once with what is waiting; anything else (a FIFO, a
  // file) would leave its reader blocked or reading the same bytes again.
  termios current{};
  if (tcgetattr(fd, &current) != 0) {
    log_event_stderr(LOG_ERR, nullptr, "Cannot read serial port settings: %s\n", std::strerror(errno));
    return -1;
  }

  if (fcntl(fd, F_SETFL, 0) < 0) {
    log_event(LOG_WARNING, nullptr, "fcntl failed\n");
  } else {
    fcntl(fd, F_SETFL, 0);
  }

  speed_t speed = 0;
  if (!baud_bits(baud_rate, &speed)) {
    // Refuse rather than exit: the caller turns this into a start-up failure.
    log_event(LOG_ERR, nullptr, "port baud input error!\r\n");
    return -1;
  }

  // Starting from zeros is what makes the line raw: no echo, line editing or newline translation,
  // so binary bytes pass unchanged. It also leaves VMIN and VTIME at 0, so a read returns at once
  // with what is waiting, or 0 when there is nothing; a reader must not take that 0 alone for a
  // closed line.
  termios attributes{};
  attributes.c_cflag = speed | CS8 | CLOCAL | CREAD;
  attributes.c_iflag = IGNPAR;
  cfsetispeed(&attributes, speed);
  cfsetospeed(&attributes, speed);

  // Bytes received under the previous settings, perhaps at another speed, are dropped so they do
  // not mix with the new stream.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
    log_event_stderr(LOG_ERR, nullptr, "Cannot apply serial port settings: %s\n", std::strerror(errno));
    return -1;
  }
  return fd;
}

namespace {

struct FileKindRow {
  mode_t kind;
  const char* name;
};

constexpr FileKindRow kFileKinds[] = {
    {S_IFREG, "a regular file"}, {S_IFIFO, "a FIFO"},          {S_IFDIR, "a directory"},
    {S_IFSOCK, "a socket"},      {S_IFBLK, "a block device"}, {S_IFCHR, "a character device"},
};

SerialLineProblem not_a_terminal(const std::string& path, mode_t mode) {
  const char* kind = "a file of another kind";
  for (const FileKindRow& row : kFileKinds) {
    if ((mode & S_IFMT) == row.kind) kind = row.name;
  }
  return {printable_text(path) + " is not a terminal (" + kind + ")", false};
}

SerialLineProblem open_error(const std::string& path, int error) {
  return {"Error opening " + printable_text(path) + ": " + std::strerror(error), true};
}

}  // namespace

// The file's kind is tested before anything is opened, so a FIFO or regular file is refused
// untouched. Without may_open a character device passes even if it is no terminal, since only
// isatty() on an open descriptor can tell.
SerialLineProblem serial_port_line_problem(const std::string& name, bool may_open) {
  const std::string path = serial_port_path(name.c_str());
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return open_error(path, errno);
  if (!S_ISCHR(status.st_mode)) return not_a_terminal(path, status.st_mode);
  if (!may_open) return {};
  // O_NONBLOCK keeps the open from waiting for a carrier signal on a modem line.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return open_error(path, errno);
  const bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal ? SerialLineProblem{} : not_a_terminal(path, status.st_mode);
}

int serial_port_close(int fd) { return close(fd); }

// Returns -1 only when the write fails; otherwise the number of bytes received, whether or not
// `expected` was among them, so the caller has to look at the reply. An empty `expected` never
// ends the wait early. The time limit counts the 10 ms pauses: 100 allows at most ten reads.
int serial_send_then_recv(int fd, const char* command, const char* expected, char* reply,
                          unsigned long capacity, int timeout_ms) {
  const int saved_flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, saved_flags | O_NONBLOCK);

  if (write(fd, command, std::strlen(command)) < 0) {
    log_event_stderr(LOG_ERR, nullptr, "Error writing to serial port: %s\n", std::strerror(errno));
    fcntl(fd, F_SETFL, saved_flags);
    return -1;
  }

  tcflush(fd, TCIFLUSH);

  unsigned long received = 0;
  if (capacity > 0) reply[0] = '\0';
  const size_t expected_length = std::strlen(expected);
  for (int elapsed_ms = 0; elapsed_ms < timeout_ms; elapsed_ms += 10) {
    // One byte stays free for the terminator: capacity 16 with 10 received leaves room for 5. Once
    // full, the loop reads no more and waits out the timeout.
    const unsigned long room = capacity > received + 1 ? capacity - 1 - received : 0;
    const ssize_t n = room > 0 ? read(fd, reply + received, room) : 0;
    if (n > 0) {
      received += static_cast<unsigned long>(n);
      reply[received] = '\0';
      // The answer may carry zero bytes, so search the bytes rather than the text.
      if (expected_length > 0 && memmem(reply, received, expected, expected_length) != nullptr) break;
    }
    usleep(10000);
  }

  fcntl(fd, F_SETFL, saved_flags);
  return static_cast<int>(received);
}
