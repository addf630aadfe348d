/*
 * Starts a program with fork and execve, gathers its output on a reader thread, and ends and reaps
 * it. The constructor returns only once exec has succeeded; from then on the reader fills lines_
 * under mutex_ and wakes waiters through cv_, until the end of the pipe sets output_closed_. The
 * process state (reaped_, exit_status_, signal_sent_) has no lock, so signalling, polling and
 * waiting belong on one thread. Once reaped_ is set no signal goes to pid_, since the kernel may
 * give that number to another process.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace test_support {

std::string built_program(const std::string& relative_path) {
  return std::string(BRIDGE_BINARY_DIR) + "/" + relative_path;
}

namespace {

// The environment of this process with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Dropped whether it is to be replaced or unset: with A mapped to nullopt, "A=1" is left out
    // here and nothing is added below.
    if (changes.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The result points into `texts`, which must outlive it unchanged; execve finds the end by the
// closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads errno, so a caller that cleans up first must put the saved value back.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ChildProcess::ChildProcess(const std::string& program, ProcessOptions options) : program_(program) {
  // Everything the child needs is built here: between fork and exec, in a process with
  // threads, only async-signal-safe calls are allowed (no allocation, no setenv).
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = environment_with(options.env);
  std::vector<char*> envp = pointers(env_text);
  const char* directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str();

  int output[2];
  // dup2 does not copy the close-on-exec flag, so the child's standard output survives exec while
  // the original ends close.
  if (pipe2(output, O_CLOEXEC) != 0) fail("pipe2 for " + program);
  // Closed by a successful exec; otherwise the child writes its errno into it.
  int exec_error[2];
  if (pipe2(exec_error, O_CLOEXEC) != 0) {
    const int error = errno;
    close(output[0]);
    close(output[1]);
    errno = error;
    fail("pipe2 for " + program);
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Tied to the thread that started it; a test that ended before this gets ESRCH.
    int error = prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ? errno : getppid() != parent ? ESRCH : 0;
    if (error == 0 && (dup2(output[1], STDOUT_FILENO) < 0 ||
                       (options.merge_stderr && dup2(output[1], STDERR_FILENO) < 0) ||
                       (directory != nullptr && chdir(directory) != 0))) {
      error = errno;
    }
    if (error == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    [[maybe_unused]] const ssize_t written = write(exec_error[1], &error, sizeof error);
    // Not exit, which would run the exit handlers and flush the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  const int fork_error = errno;
  // The parent's write ends must go, or neither the read below nor the reader thread would ever
  // see the end of its pipe.
  close(output[1]);
  close(exec_error[1]);
  if (pid_ < 0) {
    close(output[0]);
    close(exec_error[0]);
    errno = fork_error;
    fail("fork for " + program);
  }
  int child_error = 0;
  ssize_t n;
  // Blocks until the child's exec is decided: no bytes mean that it succeeded, a whole int is the
  // errno of the step that failed.
  while ((n = read(exec_error[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  close(exec_error[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    close(output[0]);
    // Leaves no zombie behind; the reader thread is not started yet, so the throw destroys no
    // joinable thread.
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    errno = child_error;
    fail("cannot start " + program + (directory ? " in " + options.working_directory : std::string()));
  }
  // read_output owns the descriptor from here and closes it.
  reader_ = std::thread([this, fd = output[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
  // Before the join, because the reader runs until the pipe's write end is closed.
  stop();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Taken after the read, so a silent child never keeps the lock from the other methods.
    std::lock_guard<std::mutex> lock(mutex_);
    // An unfinished line waits in `partial`: "ab\ncd" and then "e\n" give "ab" and "cde".
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  output_closed_ = true;
  cv_.notify_all();
}

bool ChildProcess::wait_for_lines(const std::function<bool(const std::string&)>& predicate, size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
  // Each wake counts all lines afresh, so those printed before the call count too. `predicate`
  // runs with mutex_ held and must not call lines() or count_lines(), which would deadlock. The
  // count comes before the look at output_closed_, so the last lines of an ended process can still
  // satisfy it.
  cv_.wait_for(lock, timeout, [&] {
    found = static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), predicate)) >= count;
    return found || output_closed_;
  });
  return found;
}

bool ChildProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_lines([&](const std::string& line) { return line.find(text) != std::string::npos; }, 1,
                        timeout);
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t ChildProcess::count_lines(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

void ChildProcess::send_signal(int signal) {
  if (pid_ > 0 && !reaped_) {
    // Lets running() tell a death the test asked for from an unexpected one; only the latest
    // signal is remembered.
    signal_sent_ = signal;
    kill(pid_, signal);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // Reaps the process if it has ended, which yields the status only once; hence it is stored for
  // wait_exit.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) != signal_sent_) {
      report_abnormal_end(std::string("died of signal ") + std::to_string(WTERMSIG(status)) + " (" +
                          strsignal(WTERMSIG(status)) + ")" + (WCOREDUMP(status) ? ", core dumped" : ""));
    }
    return false;
  }
  return true;
}

// Takes mutex_, so it must not be called with it held.
void ChildProcess::report_abnormal_end(const std::string& how) const {
  constexpr size_t kLastLines = 30;
  std::string report = program_ + " (pid " + std::to_string(pid_) + ") " + how + "; its last lines:\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison keeps the unsigned subtraction from wrapping: 42 lines start at 12, 5 lines at
  // 0.
  for (size_t i = lines_.size() > kLastLines ? lines_.size() - kLastLines : 0; i < lines_.size(); ++i) {
    report += "  | " + lines_[i] + "\n";
  }
  std::fputs(report.c_str(), stderr);
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!wait_reaped(timeout)) {
    report_abnormal_end("did not exit within " + std::to_string(timeout.count()) + " ms and was stopped");
    stop();
    // stop() may have stored a real status, such as 0 from a program that handles SIGTERM; a
    // time-out must still give -1.
    exit_status_ = -1;
  }
  // After this join, lines() holds the complete output.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  send_signal(SIGTERM);
  if (!wait_reaped(3s)) kill_and_reap();
}

bool ChildProcess::wait_reaped(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polled before the deadline is looked at, so even a zero time-out notices a process that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void ChildProcess::kill_and_reap() {
  kill(pid_, SIGKILL);
  // May block without a limit because SIGKILL cannot be caught; running() is bypassed, so this
  // death is not reported as abnormal.
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
  exit_status_ = -1;
}

}  // namespace test_support
