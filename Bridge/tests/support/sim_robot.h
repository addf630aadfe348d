#pragma once
// A simulated robot for process-level tests: devsim playing the UDP devices, imusim
// the IMU, and the bridge binary on a configuration built by the test, all stopped by
// their PIDs.

#include "process.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct SimDevice {
  std::string name;
  std::string type;  // "MotorV2" or "Encoder"
  std::string ip;    // a loopback address of the test's own range
};

// A scratch folder of the running test, for configurations and dumps.
inline std::string test_folder(const std::string& stem) {
  const std::string dir = testing::TempDir() + stem + "_" + std::to_string(getpid()) + "_" +
                          testing::UnitTest::GetInstance()->current_test_info()->name();
  mkdir(dir.c_str(), 0755);
  return dir;
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// devsim with the given devices, ready to answer; extra arguments add faults.
inline std::unique_ptr<ChildProcess> start_devsim(const std::vector<SimDevice>& devices,
                                                  std::vector<std::string> extra_args = {}) {
  ProcessOptions options;
  for (const SimDevice& d : devices) {
    options.args.push_back("--device");
    options.args.push_back(d.name + "=" + d.type + "@" + d.ip);
  }
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.merge_stderr = true;
  auto devsim = std::make_unique<ChildProcess>(built_program("tools/devsim/devsim"), options);
  const bool ready = devsim->wait_for_lines(
      [](const std::string& line) { return line.rfind("devsim: ready ", 0) == 0; }, devices.size(),
      std::chrono::seconds(10));
  if (!ready) {
    std::string printed;
    for (const std::string& line : devsim->lines()) printed += line + "\n";
    ADD_FAILURE() << "devsim did not get ready:\n" << printed;
  }
  return devsim;
}

// Requests and replies of one device.
struct DeviceCounts {
  long requests = 0;
  long replies = 0;
};

// What devsim counted, per device, from the lines "devsim: counts NAME requests=R
// replies=S ..." that it prints when it stops; the lines of several runs add up.
inline std::map<std::string, DeviceCounts> devsim_counts(const std::vector<std::string>& lines) {
  std::map<std::string, DeviceCounts> counts;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string devsim, word, name, requests, replies;
    if (!(in >> devsim >> word >> name >> requests >> replies) || devsim != "devsim:" || word != "counts") continue;
    counts[name].requests += std::stol(requests.substr(requests.find('=') + 1));
    counts[name].replies += std::stol(replies.substr(replies.find('=') + 1));
  }
  return counts;
}

// imusim on a pseudo-terminal of its own, and the terminal's path.
struct Imusim {
  std::unique_ptr<ChildProcess> process;
  std::string port;  // empty, after a test failure, when imusim printed none
};

inline Imusim start_imusim(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  Imusim imusim{std::make_unique<ChildProcess>(built_program("tools/imusim/imusim"), options), ""};
  const std::string prefix = "imusim: port ";
  if (imusim.process->wait_for_line(prefix, std::chrono::seconds(10))) {
    for (const std::string& line : imusim.process->lines()) {
      if (line.rfind(prefix, 0) == 0) imusim.port = line.substr(prefix.size());
    }
  }
  if (imusim.port.empty()) ADD_FAILURE() << "imusim printed no port";
  return imusim;
}

// Motors Joint_1 to Joint_<count> on `net`1 to `net`<count>.
inline std::vector<SimDevice> numbered_motors(int count, const std::string& net) {
  std::vector<SimDevice> devices;
  for (int i = 1; i <= count; ++i) devices.push_back({"Joint_" + std::to_string(i), "MotorV2", net + std::to_string(i)});
  return devices;
}

// The "devices" section for the simulated devices.
inline Json::Value device_section(const std::vector<SimDevice>& devices) {
  Json::Value section(Json::objectValue);
  for (const SimDevice& d : devices) {
    section[d.name]["type"] = d.type;
    section[d.name]["ip"] = d.ip;
  }
  return section;
}

// One "workers" entry; a positive `request_freq` makes it poll.
inline Json::Value worker(const std::string& name, const std::string& topic, int request_freq = 0) {
  Json::Value entry;
  entry["name"] = name;
  entry["topic"] = topic;
  if (request_freq > 0) entry["request_freq"] = request_freq;
  return entry;
}

using Environment = std::map<std::string, std::optional<std::string>>;

// `config` written into `folder` as the bridge's configuration file; its path.
inline std::string write_config(const Json::Value& config, const std::string& folder) {
  const std::string path = folder + "/bridge_config.json";
  std::ofstream(path) << config.toStyledString();
  return path;
}

// The bridge on the configuration file `config_path`, started in `folder` without
// waiting for it; `env` adds to its environment.
inline std::unique_ptr<ChildProcess> launch_bridge(const std::string& config_path, const std::string& folder,
                                                   std::vector<std::string> args = {}, Environment env = {}) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.env["BRIDGE_CONFIG_FILE"] = config_path;
  options.working_directory = folder;
  return std::make_unique<ChildProcess>(built_program("Bridge/src/bridge"), options);
}

// Waits until the bridge runs; false, after a test failure that shows what it printed,
// when it has not said so within 20 s.
inline bool wait_running(ChildProcess& bridge) {
  if (bridge.wait_for_line("Application has running...", std::chrono::seconds(20))) return true;
  std::string printed;
  for (const std::string& line : bridge.lines()) printed += "  | " + line + "\n";
  ADD_FAILURE() << "the bridge did not start; it printed:\n" << printed;
  return false;
}

// The bridge on `config` (written into `folder`), once it runs; nullptr when it does not
// (see wait_running), which callers ASSERT on.
[[nodiscard]] inline std::unique_ptr<ChildProcess> start_bridge(const Json::Value& config, const std::string& folder,
                                                                std::vector<std::string> args = {},
                                                                Environment env = {}) {
  auto bridge = launch_bridge(write_config(config, folder), folder, std::move(args), std::move(env));
  if (!wait_running(*bridge)) return nullptr;
  return bridge;
}

// SIGINT, then the exit status (0 for an orderly stop).
inline int stop_process(ChildProcess& process, int signal = SIGINT) {
  process.send_signal(signal);
  return process.wait_exit(std::chrono::seconds(15));
}

}  // namespace test_support
