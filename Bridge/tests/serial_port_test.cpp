/*
 * Exercises the serial port functions on pseudo-terminals, so no hardware is needed: the code
 * under test gets the terminal side, and the test reads and writes the other side through PtyPair.
 * The tests follow the order of use, from opening and configuring to a command with its reply and
 * closing. Those that exchange data configure the line first, since a fresh terminal is in line
 * mode and would hold back or alter bytes. Time limits are set far from the expected values, so a
 * slow machine does not fail them. Messages are checked by capturing standard output or standard
 * error around a single call.
 */
#include "devices/serial_port.h"

#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::PtyPair;

// Cuts off fractions of a millisecond, so 399.9 ms counts as 399 and a lower bound of 400 needs
// the full time. The steady clock does not jump when the system time is set.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An opened terminal side, closed at the end of the test.
struct Port {
  // A failed open leaves a negative fd for the test to check. Declare a Port after its PtyPair, so
  // that it is closed before the pair is destroyed.
  explicit Port(const std::string& name) : fd(serial_port_open(name.c_str())) {}
  ~Port() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

TEST(SerialPortOpen, BareNameAndDevPathOpenTheSameDevice) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // The bare name below is made by cutting off five characters, which is right only if the path
  // starts with "/dev/".
  ASSERT_EQ(pty.path().rfind("/dev/", 0), 0u);
  Port with_prefix(pty.path());
  Port bare(pty.path().substr(5));  // "pts/N"
  ASSERT_GE(with_prefix.fd, 0);
  ASSERT_GE(bare.fd, 0);
  // For a device file st_rdev identifies the device itself, so equal values show that both names
  // led to the same terminal.
  struct stat a {}, b {}, device {};
  ASSERT_EQ(fstat(with_prefix.fd, &a), 0);
  ASSERT_EQ(fstat(bare.fd, &b), 0);
  ASSERT_EQ(stat(pty.path().c_str(), &device), 0);
  EXPECT_EQ(a.st_rdev, device.st_rdev);
  EXPECT_EQ(b.st_rdev, device.st_rdev);
  // Opened blocking and read-write.
  EXPECT_EQ(fcntl(bare.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
}

TEST(SerialPortOpen, FailureIsReportedOnStandardError) {
  // With "/dev/" in front the path has 85 characters, enough to show a message cut to a shorter
  // buffer.
  const std::string long_name(80, 'x');
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"no_such_tty_for_test", "Error opening /dev/no_such_tty_for_test: No such file or directory\n"},
      {"/dev/no_such_tty_for_test", "Error opening /dev/no_such_tty_for_test: No such file or directory\n"},
      // The whole path, however long.
      {long_name, "Error opening /dev/" + long_name + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Started anew for each case, because fetching the captured text also ends the capture.
    testing::internal::CaptureStderr();
    const int fd = serial_port_open(c.name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_LT(fd, 0);
  }
}

// The rate as a number and the termios constant for it, kept side by side because the constant
// need not equal the number.
struct RateCase {
  int rate;
  speed_t bits;
};

TEST(SerialPortConfigure, AcceptedRatesGiveARawLine) {
  const RateCase cases[] = {
      {9600, B9600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const RateCase& c : cases) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Port port(pty.path());
    ASSERT_GE(port.fd, 0);
    // Sets flags that configuring has to clear. Without this the flag check at the end of the loop
    // would pass even if the call never touched them.
    fcntl(port.fd, F_SETFL, O_NONBLOCK | O_APPEND);
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_port_configure(port.fd, c.rate), port.fd);
    const std::string out = testing::internal::GetCapturedStdout();
    // A line set up as asked is no fault: nothing is printed (standard input is not its business).
    EXPECT_EQ(out, "") << c.rate;

    termios t{};
    ASSERT_EQ(tcgetattr(port.fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), c.bits) << c.rate;
    EXPECT_EQ(cfgetospeed(&t), c.bits) << c.rate;
    // The character size is a field of several bits, so it is masked out and compared as a whole.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // Exact equality also rules out translation of carriage returns and software flow control,
    // either of which would change or swallow bytes of a binary protocol.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // With VMIN and VTIME both 0 a read returns at once with what is waiting, or 0 when there is
    // nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(fcntl(port.fd, F_GETFL) & (O_NONBLOCK | O_APPEND | O_ASYNC), 0);
  }
}

TEST(SerialPortConfigure, UnsupportedRatesAreRefusedWithoutTouchingTheLine) {
  // 115201 and 230399 are one away from accepted rates, so rounding to the nearest would be
  // noticed. 57600 is a real termios rate that is refused all the same.
  for (int rate : {0, -1, 57600, 115201, 230399, 1000000, 2000000}) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Port port(pty.path());
    ASSERT_GE(port.fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(port.fd, &before), 0);
    // Raw mode clears this bit, so it has to be set beforehand for the comparison afterwards to
    // prove anything.
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh terminal is in line mode

    testing::internal::CaptureStdout();
    EXPECT_LT(serial_port_configure(port.fd, rate), 0) << rate;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("port baud input error!\r\n"), std::string::npos) << rate;

    termios after{};
    ASSERT_EQ(tcgetattr(port.fd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << rate;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << rate;
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << rate;
  }
}

// A file, a FIFO, a device that is not a terminal, and a terminal whose other side
// has gone: none is a line whose reads return at once with what is waiting.
TEST(SerialPortConfigure, WhatIsNotAWorkingTerminalIsRefusedWithoutTouchingIt) {
  const std::string dir = testing::TempDir() + "serial_port_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  const std::string fifo = dir + "/fifo";
  const std::string file = dir + "/file";
  // A FIFO left by an earlier run with the same process id would make mkfifo fail.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "not a line";
  PtyPair pty;
  ASSERT_TRUE(pty.ok());

  struct Case {
    std::string path;
    std::string error;
  };
  const std::string not_a_terminal = "Inappropriate ioctl for device";
  const Case cases[] = {
      {fifo, not_a_terminal}, {file, not_a_terminal}, {"/dev/null", not_a_terminal}, {pty.path(), "Input/output error"}};
  std::vector<int> fds;
  // All are opened before the hang-up, since the terminal's path may no longer open once its other
  // side has gone. O_NOCTTY keeps the terminal from becoming the test's controlling one, and
  // O_NONBLOCK is the flag checked later.
  for (const Case& c : cases) fds.push_back(open(c.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  pty.hang_up();
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_GE(fds[i], 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_LT(serial_port_configure(fds[i], 115200), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot read serial port settings: " + cases[i].error + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The refusal comes before any change: a successful configuration would have cleared
    // O_NONBLOCK.
    EXPECT_NE(fcntl(fds[i], F_GETFL) & O_NONBLOCK, 0);  // flags as they were
    close(fds[i]);
  }
  unlink(fifo.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Configured, with the configuration messages kept off the test output.
void configure_quietly(int fd, int rate = 115200) {
  // ASSERT_EQ returns from the function it stands in, so this helper must return void, and a
  // failure here does not by itself stop the calling test.
  testing::internal::CaptureStdout();
  ASSERT_EQ(serial_port_configure(fd, rate), fd);
  testing::internal::GetCapturedStdout();
}

TEST(SerialPortConfigure, ReadReturnsAtOnceWhenNothingIsWaiting) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Port port(pty.path());
  ASSERT_GE(port.fd, 0);
  configure_quietly(port.fd);

  // A read that blocked would be released by this late byte and fail the test.
  std::thread release([&] {
    std::this_thread::sleep_for(2s);
    pty.write_text("!");
  });
  char c;
  const auto start = Clock::now();
  const ssize_t n = read(port.fd, &c, 1);
  const long long ms = elapsed_ms(start);
  // Joined before the checks, as destroying a thread that is still joinable ends the program. The
  // time was taken earlier, so this wait is not part of it.
  release.join();
  EXPECT_EQ(n, 0);
  EXPECT_LT(ms, 1000);
}

// Stays at -1 when the ioctl fails, so a failure cannot be taken for an empty queue.
int bytes_waiting(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(SerialPortConfigure, InputWaitingBeforehandIsDiscarded) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Port port(pty.path());
  ASSERT_GE(port.fd, 0);
  // The line break is needed: the terminal is still in line mode, where input becomes readable
  // only once a line is complete.
  ASSERT_TRUE(pty.write_text("stale\n"));
  pollfd p{port.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ASSERT_GT(bytes_waiting(port.fd), 0);

  configure_quietly(port.fd);
  EXPECT_EQ(bytes_waiting(port.fd), 0);
  char buffer[16];
  EXPECT_EQ(read(port.fd, buffer, sizeof buffer), 0);

  // Bytes sent afterwards arrive unchanged.
  ASSERT_TRUE(pty.write_text("new\r"));
  // Waits for the bytes to arrive, since the configured read would otherwise return 0 at once.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ASSERT_EQ(read(port.fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "new\r");
}

// Plays the other end: waits for the command, then answers in timed pieces.
class Responder {
 public:
  // The delay counts from the piece before, or from the arrival of the command for the first one.
  struct Piece {
    std::chrono::milliseconds delay;
    std::string text;
  };

  Responder(const PtyPair& pty, std::vector<Piece> pieces)
      : thread_([&pty, pieces = std::move(pieces), this] {
          // Runs on the thread, so command_ may be read only after join(). The pair is held by
          // reference and must outlive this object.
          command_ = pty.read_text(3000);
          for (const Piece& piece : pieces) {
            std::this_thread::sleep_for(piece.delay);
            pty.write_text(piece.text);
          }
        }) {}
  ~Responder() { join(); }

  void join() {
    // The check lets a test join early and the destructor join again without harm.
    if (thread_.joinable()) thread_.join();
  }
  const std::string& command() const { return command_; }  // after join()

 private:
  // Declared before the thread, so it is constructed by the time the thread starts and assigns to
  // it.
  std::string command_;
  std::thread thread_;
};

// "READY" comes in two pieces, about 150 ms and 300 ms after the command, so it is found only if
// the search covers all the text received so far. The third piece is due near 2300 ms, and a call
// that waited for it would break the 2000 ms limit.
TEST(SerialSendThenRecv, StopsWhenTheExpectedTextIsCompleted) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Port port(pty.path());
  ASSERT_GE(port.fd, 0);
  configure_quietly(port.fd);

  // The first piece waits long enough to arrive after the exchange's input flush.
  Responder responder(pty, {{150ms, "+RE"}, {150ms, "ADY\r\n"}, {2000ms, "LATE"}});
  char reply[64];
  const auto start = Clock::now();
  const int n = serial_send_then_recv(port.fd, "AT+X\r", "READY", reply, sizeof reply, 4000);
  const long long ms = elapsed_ms(start);
  // "+READY" is six characters and the line end two, so what follows the expected text in the same
  // piece is kept.
  EXPECT_EQ(n, 8);
  EXPECT_STREQ(reply, "+READY\r\n");
  EXPECT_LT(ms, 2000);  // the full time-out would be 4000 ms
  EXPECT_EQ(fcntl(port.fd, F_GETFL) & O_NONBLOCK, 0);  // flags restored
  responder.join();
  EXPECT_EQ(responder.command(), "AT+X\r");
}

TEST(SerialSendThenRecv, EmptyExpectedWaitsTheWholeTimeAndKeepsTheReplyTerminated) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Port port(pty.path());
  ASSERT_GE(port.fd, 0);
  configure_quietly(port.fd);

  Responder responder(pty, {{100ms, "ABCDEFGHIJ"}});
  char reply[8];
  // The filler shows how far the call writes: with capacity 5 it may use reply[0] to reply[4], the
  // last for the terminator, and reply[5] must still be '#'.
  std::memset(reply, '#', sizeof reply);
  const auto start = Clock::now();
  const int n = serial_send_then_recv(port.fd, "Q", "", reply, 5, 400);
  const long long ms = elapsed_ms(start);
  EXPECT_EQ(n, 4);  // capacity 5: four bytes and the terminator
  EXPECT_STREQ(reply, "ABCD");
  EXPECT_EQ(reply[5], '#');
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 5000);
}

TEST(SerialSendThenRecv, NoTimeReadsNothing) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Port port(pty.path());
  ASSERT_GE(port.fd, 0);
  configure_quietly(port.fd);
  // Filled beforehand, so the empty string found afterwards must have been written by the call.
  char reply[8] = "xxxxxxx";
  EXPECT_EQ(serial_send_then_recv(port.fd, "PING", "OK", reply, sizeof reply, 0), 0);
  EXPECT_STREQ(reply, "");
  EXPECT_EQ(pty.read_text(2000), "PING");  // the command is still sent
}

TEST(SerialSendThenRecv, WriteFailureReturnsMinusOne) {
  // A descriptor opened only for reading makes write fail with "Bad file descriptor", although the
  // descriptor itself is valid and its flags can still be read afterwards.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  char reply[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(serial_send_then_recv(fd, "PING", "OK", reply, sizeof reply, 100), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing to serial port: Bad file descriptor\n");
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

TEST(SerialPortClose, ReturnsTheResultOfClose) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // A plain descriptor instead of a Port, whose destructor would close the number once more.
  const int fd = serial_port_open(pty.path().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(serial_port_close(fd), 0);
  // The number is no longer open, so close fails and its -1 must come through unchanged.
  EXPECT_EQ(serial_port_close(fd), -1);
}

}  // namespace
