/*
 * Runs a program as a child process and collects its output line by line. The constructor forks
 * with the output sent into a pipe, and a reader thread splits it into lines_, where the waiting
 * and counting methods look. running() and wait_exit() collect the exit status; from then on
 * reaped_ keeps the pid from being signalled, since the system may reuse it. mutex_ covers the
 * lines and output_closed_ but not the process state, so calls to send_signal, running and
 * wait_exit must not overlap.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test_support {

std::string built_program(const std::string& relative_path) {
  return std::string(BRIDGE_BINARY_DIR) + "/" + relative_path;
}

ChildProcess::ChildProcess(const std::string& program, ProcessOptions options) : program_(program) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other programs started meanwhile, where an open write end
  // would hold back the end of output. The copies made by dup2 do not carry the flag and survive
  // execv.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // Points into the strings of argv_text, so it is filled after the last of them is added: growth
  // of that vector could move them.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (options.merge_stderr) dup2(fds[1], STDERR_FILENO);
    // Changes the child's environment only; an entry without a value removes the variable.
    for (const auto& [name, value] : options.env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // Done before execv, so a relative program path is resolved from the new directory. _exit
    // skips the exit handlers and buffered output copied from the parent.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held its write end, the reader would never see the end of the output.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // Going through send_signal records the signal, so running() does not report this death as
    // abnormal.
    send_signal(SIGKILL);
    wait_exit(5s);
  }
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
    std::lock_guard<std::mutex> lock(mutex_);
    // Complete lines move to lines_ and the rest waits for the next read: "ab\ncd" stores "ab" and
    // keeps "cd".
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  // Lets waiters give up as soon as no more output can come, instead of sitting out their
  // time-out.
  output_closed_ = true;
  cv_.notify_all();
}

// Counts over all lines since the start, so earlier output can satisfy it at once. The predicate
// runs with mutex_ held and must not call methods that take it, such as lines().
bool ChildProcess::wait_for_lines(const std::function<bool(const std::string&)>& predicate, size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = false;
  cv_.wait_for(lock, timeout, [&] {
    // Worked out before output_closed_ is looked at, so a match in the very last lines still
    // counts.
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
  // For kill, a pid of 0 or -1 means a whole group of processes, so a child that never started
  // must not get this far.
  if (pid_ > 0 && !reaped_) {
    signal_sent_ = signal;
    kill(pid_, signal);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Death by the signal last sent through send_signal is expected and stays quiet; any other
    // signal is reported.
    if (WIFSIGNALED(status) && WTERMSIG(status) != signal_sent_) {
      report_abnormal_end(std::string("died of signal ") + std::to_string(WTERMSIG(status)) + " (" +
                          strsignal(WTERMSIG(status)) + ")" + (WCOREDUMP(status) ? ", core dumped" : ""));
    }
    return false;
  }
  return true;
}

void ChildProcess::report_abnormal_end(const std::string& how) const {
  constexpr size_t kLastLines = 30;
  std::string report = program_ + " (pid " + std::to_string(pid_) + ") " + how + "; its last lines:\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // With 100 lines it starts at index 70; with 30 or fewer it starts at 0.
  for (size_t i = lines_.size() > kLastLines ? lines_.size() - kLastLines : 0; i < lines_.size(); ++i) {
    report += "  | " + lines_[i] + "\n";
  }
  std::fputs(report.c_str(), stderr);
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (!running()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking waitpid that follows can be expected to return.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      exit_status_ = -1;
      report_abnormal_end("did not exit within " + std::to_string(timeout.count()) + " ms and was killed");
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Joined before returning, so lines() is complete afterwards. The reader ends once every holder
  // of the pipe's write end has closed it, including processes the child started.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

}  // namespace test_support
