#pragma once
// A serial line as a bare file descriptor: open it by name, set raw 8N1 at a
// given speed, close it, and exchange a command for an answer.

#include <string>

// The path a port name stands for: `name` itself when it begins with "/dev/", else
// "/dev/<name>"; never cut.
std::string serial_port_path(const char* name);

// Opens the port's path. Returns the descriptor, or a negative value after printing
// why to stderr.
int serial_port_open(const char* name);
// The same without printing: the descriptor, or the negated errno.
int serial_port_try_open(const char* name);

// Raw 8N1 without flow control at one of 9600, 115200, 230400, 460800 or 921600
// baud; reads then return at once with whatever is waiting. Input already waiting
// is discarded. Returns `fd`, or a negative value when `fd` is not a terminal
// (the line is then left as it was), for any other rate (likewise), or when the
// settings cannot be applied; the two terminal failures print why to stderr.
int serial_port_configure(int fd, int baud_rate);

// Whether serial_port_configure accepts the rate.
bool serial_port_baud_supported(int baud_rate);
// The rates it accepts, as "9600, 115200, ...".
std::string serial_port_supported_baud_rates();

// Why `name` names no line the bridge reads: an absolute path outside /dev, which would
// become "/dev/<path>"; empty for a bare name or a path under /dev.
std::string serial_port_name_problem(const std::string& name);

// Why a run that opens the port would refuse its line: it cannot be opened, as "Error
// opening /dev/ttyUSB9: No such file or directory", or it is not a terminal, as "/dev/null
// is not a terminal (a character device)"; no problem for a terminal, or for a character
// device that `may_open` false leaves unopened. Nothing is read or written and no setting
// changes: a path that is no character device is judged by what the file system says,
// and a character device is opened (without waiting for a carrier) only to ask whether
// it is a terminal, then closed.
struct SerialLineProblem {
  std::string why;  // empty: none
  bool cannot_open = false;
};
SerialLineProblem serial_port_line_problem(const std::string& name, bool may_open);

// Returns the result of close(2).
int serial_port_close(int fd);

// Writes `command`, then collects the answer into `reply` (kept zero-terminated)
// until `expected` appears in it or `timeout_ms` has passed in 10 ms steps; an
// empty `expected` always waits the full time. Returns the number of answer
// bytes, or -1 when the command could not be written.
int serial_send_then_recv(int fd, const char* command, const char* expected, char* reply,
                          unsigned long capacity, int timeout_ms);
