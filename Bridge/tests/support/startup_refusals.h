#pragma once
// Configurations that start-up refuses with exit status 1, each with the line that says
// why, for a file at `path` and a run with the arguments given (none: without the IMU). The bridge's own tests run start-up on them; the check's tests feed
// the same list to `bridge --check-config`, which must refuse each one too.
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct StartUpRefusal {
  std::optional<std::string> config;  // nothing: no file at all
  std::string line;                   // the first of start-up's log after its first line (refused_entries: one of it)
  std::vector<std::string> args = {};
};

inline std::string not_a_period(const std::string& path, const std::string& shown) {
  return "Wrong value of member 'bridge_status/period_ms' in config file: " + path + ": " + shown +
         " is not a status period in milliseconds (a whole number from 100 to 60000)";
}

// An IMU entry named without "IMU", so that a run without use_imu creates it too, on a
// line that is no terminal: start-up refuses its numbers before it opens the line.
inline StartUpRefusal imu_number_refusal(const std::string& path, const std::string& member, const std::string& value,
                                         const std::string& why) {
  const std::string baud = member == "baud_rate" ? value : "115200";
  const std::string sleep = member == "sleep_microseconds" ? ", \"sleep_microseconds\": " + value : "";
  return {R"({"devices": {"Gyro": {"type": "IMU", "serial_port": "null", "baud_rate": )" + baud + sleep + "}}}",
          "Wrong value of member 'devices/Gyro/" + member + "' in config file: " + path + ": " + why};
}

// A whole-robot worker whose "watchdog" is `watchdog`, refused for `member` under it.
inline StartUpRefusal watchdog_refusal(const std::string& watchdog, const std::string& member, const std::string& why) {
  return {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "watchdog": )" + watchdog + "}]}",
          "Wrong value of member 'watchdog" + (member.empty() ? "" : "/" + member) +
              "' in config of worker RobotCycleWorker: " + why};
}

// Files start-up cannot load, or whose top level it cannot use.
inline std::vector<StartUpRefusal> unloadable_configs(const std::string& path) {
  return {
      {std::nullopt, "Failed to load json file: " + path + ": No such file or directory"},
      {"", "Failed to load json file: " + path},
      {"[1, 2]", "Failed to load json file: " + path},
      {"42", "Failed to load json file: " + path},
      // Damaged: a file that lacks only its closing brace, or has text after it.
      {R"({"devices": {}, "workers": [])", "Failed to load json file: " + path},
      {R"({"devices": {}} })", "Failed to load json file: " + path},
      {"{\"devices\": {}}\xff{\"workers\": 1}", "Failed to load json file: " + path},
      {R"({"workers": []})", "No member 'devices' in config file: " + path},
      {R"({"devices": [1]})", "No member 'devices' in config file: " + path},
      {R"({"devices": "Motor"})", "No member 'devices' in config file: " + path},
      {R"({"devices": {}, "metrics": {"enabled": true, "listen_address": "192.0.2.1:9464"}})",
       "Wrong value of member 'metrics/listen_address' in config file: " + path +
           R"(: "192.0.2.1:9464" is not on the loopback (127.0.0.0/8): to serve the figures beyond this host, set )"
           R"("metrics": {"beyond_loopback": true} as well)"},
      {R"({"devices": {}, "dds_domain": 233})",
       "Wrong value of member 'dds_domain' in config file: " + path + ": 233 is not a DDS domain (a whole number from 0 to 232)"},
      // The status's period is a whole number of milliseconds, read by the ports' rule.
      {R"({"devices": {}, "bridge_status": {"period_ms": true}})", not_a_period(path, "true")},
      {R"({"devices": {}, "bridge_status": {"period_ms": null}})", not_a_period(path, "null")},
      {R"({"devices": {}, "bridge_status": {"period_ms": 250.5}})", not_a_period(path, "250.5")},
      {R"({"devices": {}, "bridge_status": {"period_ms": -1000}})", not_a_period(path, "-1000")},
      {R"({"devices": {}, "bridge_status": {"period_ms": "1s"}})", not_a_period(path, R"("1s")")},
  };
}

// Members of a JSON kind start-up cannot read, named in the line.
inline std::vector<StartUpRefusal> wrongly_typed_configs(const std::string& path) {
  const auto wrong_type = [&](const std::string& member, const std::string& found = "") {
    return "Wrong type of member '" + member + "' in config file: " + path + found;
  };
  return {
      {R"({"devices": {}, "workers": {"a": {"name": "SystemStateWorker"}}})", wrong_type("workers")},
      {R"({"devices": {}, "workers": [7]})", wrong_type("workers/0")},
      {R"({"devices": {}, "workers": [{"name": "X", "topic": "imu"}, "text"]})", wrong_type("workers/1")},
      {R"({"devices": {}, "workers": [{"name": ["SystemStateWorker"]}]})", wrong_type("workers/0")},
      {R"({"devices": {}, "workers": [{"name": "X", "topic": {"a": 1}}]})", wrong_type("workers/0")},
      {R"({"devices": {}, "protocol_json_port": [2333]})",
       wrong_type("protocol_json_port", ": expected a port (a whole number from 1 to 65535), found an array [2333]")},
      {R"({"devices": {}, "protocol_fastbinary_port": {"p": 1}})",
       wrong_type("protocol_fastbinary_port",
                  ": expected a port (a whole number from 1 to 65535), found an object {\"p\":1}")},
      {R"({"devices": {"Motor_1": 5}})", wrong_type("devices/Motor_1")},
      // With a worker beside it, whose device the bridge looks for before it reads the entries.
      {R"({"devices": {"Motor_1": 5, "Motor_2": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "PVCStateWorker", "topic": "p"}]})",
       wrong_type("devices/Motor_1")},
      {R"({"devices": {"Motor_1": {"type": ["MotorV2"]}}})", wrong_type("devices/Motor_1")},
      {R"({"devices": {}, "topic_prefix": ["robot/"]})", wrong_type("topic_prefix")},
      {R"({"devices": {}, "recorder_dump_path": {"to": "x"}})", wrong_type("recorder_dump_path")},
      {R"({"devices": {}, "dds_domain": [7]})",
       wrong_type("dds_domain", ": expected a DDS domain (a whole number from 0 to 232), found an array [7]")},
      {R"({"devices": {}, "bridge_status": {"period_ms": [1000]}})",
       wrong_type("bridge_status/period_ms", ": expected a status period in milliseconds (a whole number from 100 to "
                                             "60000), found an array [1000]")},
      {R"({"devices": {}, "metrics": {"enabled": 1}})", wrong_type("metrics/enabled")},
  };
}

// Devices start-up cannot create, or may not send to, in the mode that creates them, and
// a status it cannot publish; the line is among the log's (an open error on standard
// error among them).
inline std::vector<StartUpRefusal> refused_entries(const std::string& path) {
  const std::string baud = " is not a baud rate (a whole number from 1 to 2147483647)";
  const std::string pause = " is not a pause in microseconds (a whole number from 0 to 2147483647)";
  return {
      imu_number_refusal(path, "baud_rate", "true", "true" + baud),
      imu_number_refusal(path, "baud_rate", "null", "null" + baud),
      imu_number_refusal(path, "baud_rate", "115200.5", "115200.5" + baud),
      imu_number_refusal(path, "baud_rate", "-115200", "-115200" + baud),
      imu_number_refusal(path, "baud_rate", R"("fast")", R"("fast")" + baud),
      imu_number_refusal(path, "sleep_microseconds", "false", "false" + pause),
      imu_number_refusal(path, "sleep_microseconds", "null", "null" + pause),
      imu_number_refusal(path, "sleep_microseconds", "0.5", "0.5" + pause),
      imu_number_refusal(path, "sleep_microseconds", "-1", "-1" + pause),
      imu_number_refusal(path, "sleep_microseconds", R"("1ms")", R"("1ms")" + pause),
      {R"({"devices": {"IMU_1": {"type": "IMU", "serial_port": "talvex_no_line", "baud_rate": 115200}}})",
       "Error opening /dev/talvex_no_line: No such file or directory", {"use_imu"}},
      // Created whatever the mode: no "IMU" in its name.
      {R"({"devices": {"Gyro": {"type": "IMU", "serial_port": "null", "baud_rate": 115200}}})",
       "Cannot open serial port by name: null"},
      {R"({"devices": {"IMU_1": {"type": "Bogus"}}})", "Failed to create DeviceInstance by json: [name = IMU_1]",
       {"use_imu"}},
      {R"({"devices": {"E": {"type": "Encoder", "ip": "127.0.0.0"}}})",
       "Wrong value of member 'devices/E/ip' in config file: " + path +
           R"(: "127.0.0.0" is the network address of the subnet 127.0.0.0/8 (lo), which names no host: give the )"
           "device's own address"},
      // Whole-robot joints that are no motor of the configuration, or one listed twice.
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M", "Nope"]}]})",
       "Worker RobotCycleWorker: joint [Nope] is no MotorV2 device of the configuration"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}, "E": {"type": "Encoder", "ip": "127.0.0.3"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["E"]}]})",
       "Worker RobotCycleWorker: joint [E] is no MotorV2 device of the configuration"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M", "M"]}]})",
       "Worker RobotCycleWorker: joint [M] is listed twice"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "state_freq": 2.5}]})",
       "Wrong value of member 'state_freq' in config of worker RobotCycleWorker: 2.5 is not a rate of states per "
       "second (a whole number from 0 to 100000)"},
      // A whole-robot "imu" that names no IMU device of the configuration.
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "imu": "Nope"}]})",
       "Worker RobotCycleWorker: imu [Nope] is no IMU device of the configuration"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "imu": "M"}]})",
       "Worker RobotCycleWorker: imu [M] is no IMU device of the configuration"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "imu": 5}]})",
       "Wrong type of member 'imu' in config of worker RobotCycleWorker: expected the IMU's device name"},
      // The watchdog's time-out by the whole-number rule, and its safe command one of the list.
      watchdog_refusal(R"({"timeout_ms": 0, "safe_command": "zero_current"})", "timeout_ms",
                       "0 is not a watchdog time-out in milliseconds (a whole number from 1 to 60000)"),
      watchdog_refusal(R"({"timeout_ms": 2.5, "safe_command": "zero_current"})", "timeout_ms",
                       "2.5 is not a watchdog time-out in milliseconds (a whole number from 1 to 60000)"),
      watchdog_refusal(R"({"timeout_ms": -5, "safe_command": "zero_current"})", "timeout_ms",
                       "-5 is not a watchdog time-out in milliseconds (a whole number from 1 to 60000)"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "stop"})", "safe_command",
                       R"("stop" is "hold_position", "zero_current", "control_word" or "mode_of_operation")"),
      // A control word or mode of operation by the same rule, in the range of its request
      // kind's member; its value given with another safe command would be ignored.
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "control_word", "control_word": 2147483648})",
                       "control_word",
                       "2147483648 is not a control word (a whole number from -2147483648 to 2147483647)"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "control_word", "control_word": "0x0f"})",
                       "control_word",
                       R"("0x0f" is not a control word (a whole number from -2147483648 to 2147483647))"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "mode_of_operation", "mode_of_operation": 8.5})",
                       "mode_of_operation",
                       "8.5 is not a mode of operation (a whole number from -2147483648 to 2147483647)"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "mode_of_operation", "mode_of_operation": true})",
                       "mode_of_operation",
                       "true is not a mode of operation (a whole number from -2147483648 to 2147483647)"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "mode_of_operation", "mode_of_operation": [8]})",
                       "mode_of_operation",
                       "expected a mode of operation (a whole number from -2147483648 to 2147483647), found an array [8]"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "zero_current", "control_word": 6})", "control_word",
                       R"(it is read only with "safe_command": "control_word": remove it, or choose that safe command)"),
      watchdog_refusal(R"({"timeout_ms": 50, "safe_command": "control_word", "control_word": 6, "mode_of_operation": 8})",
                       "mode_of_operation",
                       R"(it is read only with "safe_command": "mode_of_operation": remove it, or choose that safe command)"),
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "watchdog": {"timeout_ms": 50, "safe_command": "control_word"}}]})",
       "No member 'watchdog/control_word' in config of worker RobotCycleWorker"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "watchdog": {"timeout_ms": 50, "safe_command": "mode_of_operation", "mode_of_operation": null}}]})",
       "No member 'watchdog/mode_of_operation' in config of worker RobotCycleWorker"},
      watchdog_refusal("true", "", R"(expected an object with "timeout_ms" and "safe_command")"),
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.2"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["M"], "watchdog": {"safe_command": "zero_current"}}]})",
       "No member 'watchdog/timeout_ms' in config of worker RobotCycleWorker"},
      // The status on a worker's response topic, which has the worker's type.
      {R"({"devices": {}, "topic_prefix": "p/", "workers": [{"name": "SystemStateWorker", "topic": "state"}],
           "bridge_status": {"topic": "state/response"}})",
       "Failed to create the status publisher on p/state/response"},
  };
}

}  // namespace test_support
