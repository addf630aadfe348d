/*
 * Turns the arguments into an Invocation, prints the usage, version and start-up lines, and runs
 * the configuration check. parse_invocation only describes what was asked; acting on it is left to
 * the caller. The path and the IMU mode are worked out as start-up does it, through
 * BridgeApplication::config_path and an exact comparison with "use_imu", so that the log line and
 * the check agree with the run they speak of.
 */
#include "app/command_line.h"

#include "app/bridge_application.h"
#include "app/config_check.h"
#include "base/log_event.h"
#include "base/printable_text.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cctype>
#include <cstring>

namespace {

// Starts from a fresh Invocation, so a path or mode already read is not passed on with the
// problem.
Invocation misused(const std::string& problem) {
  Invocation invocation;
  invocation.command = BridgeCommand::Misused;
  invocation.problem = problem;
  return invocation;
}

// The IMU mode and whatever follows it, of which nothing may look like an option.
Invocation no_option_from(int first, int argc, char** argv, const Invocation& invocation) {
  // Only the first character counts, and an empty argument passes. The check starts at index 3, so
  // its FILE in argv[2] may itself begin with '-'.
  for (int i = first; i < argc; ++i) {
    if (argv[i][0] == '-') return misused("unknown option '" + std::string(argv[i]) + "'");
  }
  return invocation;
}

}  // namespace

Invocation parse_invocation(int argc, char** argv) {
  Invocation invocation;
  // No arguments leave the defaults: Run, with empty strings.
  if (argc < 2) return invocation;
  const char* first = argv[1];
  // The options are recognised only as the first argument. "--help use_imu" prints the help, while
  // "use_imu --help" is misused.
  if (std::strcmp(first, "--help") == 0) {
    invocation.command = BridgeCommand::Help;
    return invocation;
  }
  if (std::strcmp(first, "--version") == 0) {
    invocation.command = BridgeCommand::Version;
    return invocation;
  }
  if (std::strcmp(first, "--check-config") == 0) {
    invocation.command = BridgeCommand::CheckConfig;
    if (argc > 2) invocation.config_path = argv[2];
    // The mode and what follows it as start-up reads them, so that a unit's check and
    // start can be given the same words.
    if (argc > 3) invocation.mode = argv[3];
    return no_option_from(3, argc, argv, invocation);
  }
  // The mode is not stored for a run: BridgeApplication::run reads it from argv[1] itself.
  return no_option_from(1, argc, argv, invocation);
}

// The text repeats words that the code compares or reads elsewhere, such as use_imu,
// BRIDGE_CONFIG_FILE and the default file name; a change to one of them needs a change here too.
void print_usage(FILE* out) {
  fprintf(out,
          "Usage: bridge [use_imu]\n"
          "       bridge --check-config [FILE [use_imu]]\n"
          "       bridge --help | --version\n"
          "\n"
          "Serves the robot's joint hardware on the DDS bus until SIGINT, SIGTERM or SIGHUP.\n"
          "\n"
          "  use_imu                also create the devices whose name contains IMU and the\n"
          "                         workers whose topic contains imu; any other argument,\n"
          "                         or none, leaves them out\n"
          "  --check-config [FILE [use_imu]]\n"
          "                         check FILE, or the file the bridge would read (FILE\n"
          "                         \"\"), for a run in that IMU mode, without creating the\n"
          "                         DDS participant or reading any device: one line per\n"
          "                         problem, exit status 0 when there is none\n"
          "  --help                 print this text\n"
          "  --version              print the version\n"
          "\n"
          "Environment:\n"
          "  BRIDGE_CONFIG_FILE     the configuration file (default: bridge_config.json in\n"
          "                         the working directory)\n"
          "  BRIDGE_LOCK_MEMORY     1: keep the memory the bridge uses in RAM, for\n"
          "                         real-time scheduling\n"
          "  FASTDDS_...            Fast DDS settings, such as FASTDDS_BUILTIN_TRANSPORTS\n"
          "                         and FASTDDS_DEFAULT_PROFILES_FILE\n"
          "\n"
          "Exit status: 0 after SIGINT, SIGTERM or SIGHUP, 1 when start-up fails,\n"
          "2 for a command line it does not understand.\n");
}

void print_version() { printf("%s %s\n", BRIDGE_PACKAGE_NAME, BRIDGE_VERSION); }

namespace {

// The transports Fast DDS gives the participant: the built-in set the environment
// names, else its default; a profile file named by the environment, or found in the
// working directory, may choose others, so it is named too.
std::string dds_transports() {
  const char* builtin = std::getenv("FASTDDS_BUILTIN_TRANSPORTS");
  // With the variable set to UDPv4 this gives "UDPv4 (FASTDDS_BUILTIN_TRANSPORTS)", so the log
  // shows where the choice came from.
  std::string text = builtin != nullptr ? std::string(builtin) + " (FASTDDS_BUILTIN_TRANSPORTS)"
                                        : std::string("SHM and UDPv4 (the Fast DDS default)");
  const char* profiles = std::getenv("FASTDDS_DEFAULT_PROFILES_FILE");
  // The variable goes before the file in the working directory, which is named only when the
  // variable is unset. The file is tested for existence, not read.
  if (profiles != nullptr) {
    text += ", profiles " + std::string(profiles);
  } else if (access("DEFAULT_FASTDDS_PROFILES.xml", F_OK) == 0) {
    text += ", profiles DEFAULT_FASTDDS_PROFILES.xml";
  }
  return text;
}

// "use-imu", "USE_IMU": meant as use_imu, run as no_imu.
bool almost_use_imu(const std::string& mode) {
  std::string folded;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have. "Use-IMU" folds to "use_imu".
  for (const char c : mode) folded += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mode != "use_imu" && folded == "use_imu";
}

// Only warns: the mode stays as given, and a near miss still runs without the IMU.
void warn_of_almost_use_imu(const std::string& mode) {
  if (!almost_use_imu(mode)) return;
  log_event(LOG_WARNING, nullptr,
            "IMU mode argument \"%s\" is not use_imu: the bridge runs without the IMU; give use_imu, exactly so, "
            "to use it\n",
            printable_text(mode).c_str());
}

}  // namespace

void print_startup_line(int argc, char** argv) {
  // config_path demands this argument; its answer is not used here.
  bool from_environment = false;
  const std::string path = BridgeApplication::config_path(from_environment);
  const bool use_imu = argc > 1 && std::strcmp(argv[1], "use_imu") == 0;
  log_event(LOG_INFO, nullptr, "%s %s: config %s, IMU mode %s, DDS transports %s\n", BRIDGE_PACKAGE_NAME,
            BRIDGE_VERSION, printable_text(path).c_str(), use_imu ? "use_imu" : "no_imu", dds_transports().c_str());
  // After the start-up line, which is to be the first in the log. For "USE_IMU" that line says
  // no_imu, and this warning explains why.
  if (argc > 1) warn_of_almost_use_imu(argv[1]);
}

int run_config_check(const std::string& named_path, const std::string& mode) {
  // A shell starts background jobs with SIGINT ignored; the check is ended by it
  // wherever it was started.
  signal(SIGINT, SIG_DFL);
  // An ignored signal stays ignored across exec, so SIGTERM gets its default action back as well.
  signal(SIGTERM, SIG_DFL);
  bool from_environment = false;
  // An empty name means the file start-up would read, so FILE can be given as "" when only the
  // mode matters.
  const std::string path = named_path.empty() ? BridgeApplication::config_path(from_environment) : named_path;
  warn_of_almost_use_imu(mode);
  // The number of problems is not used as the exit status: only its low 8 bits would reach the
  // shell, and 256 problems would look like none.
  const int problems = check_config_file(path, mode == "use_imu");
  if (problems == 0) {
    log_event(LOG_INFO, nullptr, "Config file is valid: %s\n", printable_text(path).c_str());
    return 0;
  }
  log_event(LOG_ERR, nullptr, "Config file has %d problem%s: %s\n", problems, problems == 1 ? "" : "s",
            printable_text(path).c_str());
  return 1;
}
