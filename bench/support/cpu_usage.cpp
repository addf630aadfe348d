/*
 * Turns the kernel's text files under /proc, and getrusage for the calling process, into seconds
 * of CPU time, KiB of resident memory and a load average. The CPU figures are running totals, so
 * the use over an interval is the difference of two readings. A process and each of its threads
 * have stat files of the same layout, which share one parser. Nothing is kept between calls.
 */
#include "cpu_usage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

double ticks_to_seconds(double ticks) { return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)); }

double timeval_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// utime + stime of a /proc/.../stat file.
double stat_cpu_seconds(const std::string& path) {
  std::ifstream stat_file(path);
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields that follow it are plain numbers.
  const size_t after_name = stat.rfind(')');
  // An unreadable file reads as empty text and ends here, as when the process has gone.
  if (after_name == std::string::npos) return 0.0;
  // Cutting at the last ')' holds even when the name has parentheses: "7 (a) b) S 1" leaves " S
  // 1".
  std::istringstream fields(stat.substr(after_name + 1));
  std::string field;
  double utime = 0.0;
  double stime = 0.0;
  // Field 14 is utime and 15 stime; the first after the name is field 3.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stod(field);
    if (index == 15) stime = std::stod(field);
  }
  // At 100 ticks a second, utime 250 and stime 50 make 3.0 s.
  return ticks_to_seconds(utime + stime);
}

}  // namespace

ProcessUsage process_usage(pid_t pid) {
  ProcessUsage usage;
  const std::string dir = "/proc/" + std::to_string(pid);
  usage.cpu_seconds = stat_cpu_seconds(dir + "/stat");
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stol(line.substr(6));
  }
  return usage;
}

double thread_cpu_seconds(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double seconds = 0.0;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0.0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    // Linux keeps at most 15 characters of a thread's name, so a longer `name` matches nothing.
    // Threads sharing the name are added up.
    if (comm == name) seconds += stat_cpu_seconds(task + "/stat");
  }
  closedir(dir);
  return seconds;
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime);
}

MachineUsage machine_usage() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  MachineUsage usage;
  // Guest time needs no field of its own: the kernel already includes it in user and nice.
  usage.busy_seconds = ticks_to_seconds(user + nice + system + irq + softirq + steal);
  usage.total_seconds = usage.busy_seconds + ticks_to_seconds(idle + iowait);
  return usage;
}

double load_average_1min() {
  double load = 0.0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace bench
