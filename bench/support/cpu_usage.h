#pragma once
// CPU time and memory of processes and of the whole machine, read from /proc.

#include <sys/types.h>

#include <string>

namespace bench {

struct ProcessUsage {
  double cpu_seconds = 0.0;  // user + system, all threads
  long rss_kib = 0;          // VmRSS
};

// Zeroes when the process is gone.
ProcessUsage process_usage(pid_t pid);

// CPU time (user + system) of the process's threads named `name`; 0 when there is none.
double thread_cpu_seconds(pid_t pid, const std::string& name);

// This process, from getrusage.
double own_cpu_seconds();

// Summed over every processor since boot.
struct MachineUsage {
  double busy_seconds = 0.0;
  double total_seconds = 0.0;
};
MachineUsage machine_usage();

// The machine's load average over the last minute, as uptime prints it.
double load_average_1min();

}  // namespace bench
