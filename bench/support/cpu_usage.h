#pragma once
// CPU time and memory of processes and of the whole machine, read from /proc.

#include <sys/types.h>

namespace bench {

struct ProcessUsage {
  double cpu_seconds = 0.0;  // user + system, all threads
  long rss_kib = 0;          // VmRSS
};

// Zeroes when the process is gone.
ProcessUsage process_usage(pid_t pid);

// This process, from getrusage.
double own_cpu_seconds();

// Summed over every processor since boot.
struct MachineUsage {
  double busy_seconds = 0.0;
  double total_seconds = 0.0;
};
MachineUsage machine_usage();

}  // namespace bench
