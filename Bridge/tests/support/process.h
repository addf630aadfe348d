#pragma once
// A child process of a test: started with arguments and environment, its standard
// output (and standard error) collected line by line, stopped by its PID. The child is
// killed when the thread that started it ends, so a test program that crashes leaves
// nothing running: start children from the test's own thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Path of a program built by the project, such as "Bridge/src/bridge".
std::string built_program(const std::string& relative_path);

struct ProcessOptions {
  std::vector<std::string> args;                           // without the program itself
  std::map<std::string, std::optional<std::string>> env;   // set, or unset with nullopt
  std::string working_directory;                            // empty: the test's own
  bool merge_stderr = false;                                // stderr into the same lines
};

class ChildProcess {
 public:
  // Throws std::system_error when the program cannot be started (no pipe, no fork, a
  // program that cannot be run, a working directory that cannot be entered).
  ChildProcess(const std::string& program, ProcessOptions options = {});
  ~ChildProcess();  // stops the process if it still runs (see stop())
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line containing `text` has been printed; false on time-out or exit.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits until `count` lines satisfy `predicate`; false on time-out or exit.
  bool wait_for_lines(const std::function<bool(const std::string&)>& predicate, size_t count,
                      std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;  // everything printed so far
  size_t count_lines(const std::string& text) const;

  void send_signal(int signal);
  // The exit status, or -1 when it did not exit in time (it is then killed) or died
  // of a signal. Waits for the output to be read to its end. A death by a signal the
  // test did not send, and a kill for want of time, are reported on standard error
  // with the process's last lines, so that a failing test shows why.
  int wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();
  // SIGTERM, and SIGKILL when the process has not ended a few seconds later, so that
  // a program that cleans up on SIGTERM (shared-memory files) gets to do so.
  void stop();

 private:
  // Waits until the process has ended, or until `timeout`; whether it has.
  bool wait_reaped(std::chrono::milliseconds timeout);
  void kill_and_reap();
  void read_output(int fd);
  void report_abnormal_end(const std::string& how) const;

  std::string program_;
  pid_t pid_ = -1;
  int signal_sent_ = 0;
  int exit_status_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool output_closed_ = false;
};

}  // namespace test_support
