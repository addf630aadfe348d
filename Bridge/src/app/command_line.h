#pragma once
// What the bridge's command line asks for. Three options are words of their own; any
// other argument that begins with '-' is a mistake (a bridge started by it would run
// beside the real one), and any other first argument is the IMU mode, as it always was.

#include <cstdio>
#include <string>

enum class BridgeCommand { Run, Help, Version, CheckConfig, Misused };

struct Invocation {
  BridgeCommand command = BridgeCommand::Run;
  std::string config_path;  // CheckConfig: the file named; empty for the one start-up reads
  std::string mode;         // CheckConfig: the IMU mode of the run it checks for, as start-up reads it
  std::string problem;      // Misused: what is wrong, for one line on standard error
};

Invocation parse_invocation(int argc, char** argv);

void print_usage(FILE* out);
void print_version();
// The log's first line, so that a log says what ran: the version, the configuration
// file, the IMU mode and where the DDS transports come from.
void print_startup_line(int argc, char** argv);

// Checks the named file, or the one start-up would read, for a run in the IMU mode
// given, prints a verdict line after the problems, and returns the exit status: 0
// without problems, 1 otherwise.
int run_config_check(const std::string& named_path, const std::string& mode);
