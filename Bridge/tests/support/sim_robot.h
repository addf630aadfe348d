#pragma once
// A simulated robot for process-level tests: devsim playing the UDP devices and the
// bridge binary on a configuration built by the test, both stopped by their PIDs.

#include "process.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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

// The bridge on `config` (written into `folder`), started and, unless told otherwise,
// waited for until it runs; `env` adds to its environment.
inline std::unique_ptr<ChildProcess> start_bridge(const Json::Value& config, const std::string& folder,
                                                  std::vector<std::string> args = {}, bool wait_running = true,
                                                  std::map<std::string, std::optional<std::string>> env = {}) {
  const std::string path = folder + "/bridge_config.json";
  std::ofstream(path) << config.toStyledString();
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.env["BRIDGE_CONFIG_FILE"] = path;
  options.working_directory = folder;
  auto bridge = std::make_unique<ChildProcess>(built_program("Bridge/src/bridge"), options);
  if (wait_running) {
    EXPECT_TRUE(bridge->wait_for_line("Application has running...", std::chrono::seconds(20)))
        << "the bridge did not start";
  }
  return bridge;
}

// SIGINT, then the exit status (0 for an orderly stop).
inline int stop_process(ChildProcess& process, int signal = SIGINT) {
  process.send_signal(signal);
  return process.wait_exit(std::chrono::seconds(15));
}

}  // namespace test_support
