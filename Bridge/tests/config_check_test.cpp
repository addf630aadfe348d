// `bridge --check-config` as a team runs it before a restart: one line per problem,
// naming the member, exit status 1; a good file passes with 0; nothing is opened.
#include "process.h"
#include "pty_pair.h"
#include "shipped_check_lines.h"
#include "startup_refusals.h"
#include "unusable_config_paths.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

using namespace test_support;

namespace {

// Runs the built bridge with --check-config on configuration files written for each case and
// compares the exit status and the printed lines with the expected ones. A test writes path_ and
// calls check(), which runs the child to its end and replaces lines_, so lines_ has to be examined
// before the next check(). Tests that hold the check against start-up also run the bridge itself
// on the same file, named in BRIDGE_CONFIG_FILE. Expected texts embed path_, so SetUp fixes the
// paths before a test body builds them. The last test adds an inotify watch to see which files a
// run opens.
class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders apart, so tests run in parallel
    // processes do not overwrite each other's config.json.
    dir_ = testing::TempDir() + "config_check_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir_.c_str(), 0755);
    path_ = dir_ + "/config.json";
  }

  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before a child process started next reads it.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Runs the check to its end; returns the exit status and keeps the lines.
  int check(std::vector<std::string> args, ProcessOptions options = {}) {
    // This overwrites whatever options.args held: a caller passes the words after --check-config
    // in args, first the file and then the mode. With empty args the command line names no file,
    // which is how the choice of the default file is tested. options is a copy, so a caller can
    // use its own again afterwards.
    options.args = {"--check-config"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // A relative default file name is looked up in the working directory, so the check runs in the
    // test's own folder unless the caller chose another.
    if (options.working_directory.empty()) options.working_directory = dir_;
    ChildProcess bridge(built_program("Bridge/src/bridge"), options);
    // The exit is waited for before the lines are copied, so that lines_ holds the output of a
    // finished run and not the part printed so far.
    const int status = bridge.wait_exit(20s);
    lines_ = bridge.lines();
    return status;
  }

  std::string dir_;
  std::string path_;
  // The output of the latest check() only. Comparing the whole vector, and not searching it for
  // one line, is what makes an extra warning or a second complaint fail a test.
  std::vector<std::string> lines_;
};

// Each table entry breaks one thing, and the expected output is exactly two lines: the problem and
// the count. A member that drew two complaints, or a fault that made a sound member look wrong,
// would therefore fail its case.
TEST_F(ConfigCheck, EachBrokenMemberIsOneLineAndStatusOne) {
  struct Case {
    const char* config;
    std::string problem;  // the line after "... member '<member>' in config file: <path>"
  };
  const std::string kind = "Wrong type of member '";
  const std::string value = "Wrong value of member '";
  const std::string missing = "No member '";
  const std::string load = "Failed to load json file: ";
  const std::string in_file = "' in config file: ";
  // For a member whose JSON kind does not fit, for example wrong_type("dds_security") gives "Wrong
  // type of member 'dds_security' in config file: <path>". Numeric members print more: where an
  // array or object stands for a number, the case appends ": expected ..., found ..." itself.
  const auto wrong_type = [&](const std::string& member) { return kind + member + in_file + path_; };
  // For a member whose kind could be read but whose value is refused; the reason follows the path
  // after a colon. Numeric members take this form for texts, booleans and null too: "dds_domain":
  // true is a wrong value, while "dds_domain": [0] is a wrong type.
  const auto wrong_value = [&](const std::string& member, const std::string& why) {
    return value + member + in_file + path_ + ": " + why;
  };
  // This line carries no reason. It is also what a "devices" member that is an array gets:
  // {"devices": []} is reported as having no 'devices'.
  const auto absent = [&](const std::string& member) { return missing + member + in_file + path_; };
  // A member without enclosing braces, to be spliced into a "devices" object. It is the sound
  // entry of the file with several problems below, there to show that a good neighbour adds no
  // line.
  const std::string motor = R"("M": {"type": "MotorV2", "ip": "127.0.0.1"})";
  // Two refusals exist for a baud rate. 921601 is a whole number in range but not in this list, so
  // it gets the list; 9600.5 or "fast" is no whole number at all and gets not_a_baud_rate.
  const std::string bauds = " (supported: 9600, 115200, 230400, 460800, 921600)";
  // This text and not_a_period begin without a space, so the cases write it after the value ("0.5
  // " + not_a_rate). The two texts after them begin with one ("true" + not_a_baud_rate). Mixing
  // them up changes the expected line by a space and fails the case.
  const std::string not_a_rate = "is not a rate of polls per second (a whole number from 0 to 2147483647)";
  const std::string not_a_period = "is not a status period in milliseconds (a whole number from 100 to 60000)";
  const std::string not_a_baud_rate = " is not a baud rate (a whole number from 1 to 2147483647)";
  const std::string not_a_pause = " is not a pause in microseconds (a whole number from 0 to 2147483647)";
  // Columns in the parse errors count from 1. {"devices": {} has 14 characters, so its missing
  // brace is reported at column 15. With a second object the complete one ends at 15, a space is
  // at 16 and the extra text begins at 17; the stray byte straight after the object is at 16. A
  // recorder_max_total_bytes given alone is held against a file size of 1073741824, so 1073741823
  // is one too small.
  const Case cases[] = {
      // The file is one complete JSON object, or nothing is checked.
      {"", load + path_ + ": Line 1, Column 1: Syntax error: value, object or array expected."},
      {R"({"devices": {})", load + path_ + ": Line 1, Column 15: Missing ',' or '}' in object declaration"},
      {R"({"devices": {}} {"workers": []})", load + path_ + ": Line 1, Column 17: Extra non-whitespace after JSON value."},
      {R"([{"devices": {}}])", load + path_ + ": the top level is not an object"},
      {"{\"devices\": {}}\xff{\"workers\": 1}", load + path_ + ": Line 1, Column 16: Extra non-whitespace after JSON value."},
      // Top level.
      {R"({"workers": []})", absent("devices")},
      {R"({"devices": []})", absent("devices")},
      {R"({"devices": {}, "protocol_json_port": [2333]})", wrong_type("protocol_json_port") + ": expected a port (a whole number from 1 to 65535), found an array [2333]"},
      {R"({"devices": {}, "protocol_json_port": 65536})", wrong_value("protocol_json_port", "65536 is not a port (a whole number from 1 to 65535)")},
      {R"({"devices": {}, "protocol_fastbinary_port": "x"})", wrong_value("protocol_fastbinary_port", R"("x" is not a port (a whole number from 1 to 65535))")},
      {R"({"devices": {}, "protocol_fastbinary_port": null})", wrong_value("protocol_fastbinary_port", "null is not a port (a whole number from 1 to 65535)")},
      {R"({"devices": {}, "recorder_dump_path": {"to": "x"}})", wrong_type("recorder_dump_path")},
      {R"({"devices": {}, "recorder_max_file_bytes": 1000})", wrong_value("recorder_max_file_bytes", "1000 is not a size in bytes (a whole number from 1024 to 1125899906842624)")},
      {R"({"devices": {}, "recorder_max_total_bytes": "4 GiB"})", wrong_value("recorder_max_total_bytes", R"("4 GiB" is not a size in bytes (a whole number from 1024 to 1125899906842624))")},
      {R"({"devices": {}, "recorder_max_file_bytes": [1]})",
       wrong_type("recorder_max_file_bytes") +
           ": expected a size in bytes (a whole number from 1024 to 1125899906842624), found an array [1]"},
      {R"({"devices": {}, "recorder_max_file_bytes": 8192, "recorder_max_total_bytes": 4096})", wrong_value("recorder_max_total_bytes", "4096 is less than recorder_max_file_bytes (8192): one file would not fit")},
      {R"({"devices": {}, "recorder_max_total_bytes": 1073741823})", wrong_value("recorder_max_total_bytes", "1073741823 is less than recorder_max_file_bytes (1073741824): one file would not fit")},
      {R"({"devices": {}, "topic_prefix": ["robot/"]})", wrong_type("topic_prefix")},
      {R"({"devices": {}, "data_representation": "xcdr2"})", wrong_value("data_representation", R"("xcdr2" is neither "XCDR1" nor "XCDR2")")},
      {R"({"devices": {}, "data_representation": 2})", wrong_type("data_representation")},
      {R"({"devices": {}, "dds_domain": 233})", wrong_value("dds_domain", "233 is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": -1})", wrong_value("dds_domain", "-1 is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": 1.5})", wrong_value("dds_domain", "1.5 is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": 18446744073709551615})", wrong_value("dds_domain", "18446744073709551615 is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": "7a"})", wrong_value("dds_domain", R"("7a" is not a DDS domain (a whole number from 0 to 232))")},
      {R"({"devices": {}, "dds_domain": true})", wrong_value("dds_domain", "true is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": null})", wrong_value("dds_domain", "null is not a DDS domain (a whole number from 0 to 232)")},
      {R"({"devices": {}, "dds_domain": [0]})", wrong_type("dds_domain") + ": expected a DDS domain (a whole number from 0 to 232), found an array [0]"},
      {R"({"devices": {}, "dds_security": "yes"})", wrong_value("dds_security", R"("yes" is neither "required" nor "optional")")},
      {R"({"devices": {}, "dds_security": true})", wrong_type("dds_security")},
      {R"({"devices": {}, "bridge_status": false})", wrong_type("bridge_status")},
      {R"({"devices": {}, "bridge_status": {"enabled": "no"}})", wrong_type("bridge_status/enabled")},
      {R"({"devices": {}, "bridge_status": {"topic": ""}})", wrong_value("bridge_status/topic", "empty")},
      {R"({"devices": {}, "bridge_status": {"topic": 7}})", wrong_type("bridge_status/topic")},
      {R"({"devices": {}, "bridge_status": {"period_ms": "1000ms"}})", wrong_value("bridge_status/period_ms", R"("1000ms" )" + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": 2.5}})", wrong_value("bridge_status/period_ms", "2.5 " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": -1000}})", wrong_value("bridge_status/period_ms", "-1000 " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": false}})", wrong_value("bridge_status/period_ms", "false " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": null}})", wrong_value("bridge_status/period_ms", "null " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": 99}})", wrong_value("bridge_status/period_ms", "99 " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": 18446744073709551615}})",
       wrong_value("bridge_status/period_ms", "18446744073709551615 " + not_a_period)},
      {R"({"devices": {}, "bridge_status": {"period_ms": {}}})",
       wrong_type("bridge_status/period_ms") + ": expected a status period in milliseconds (a whole number from 100 to 60000), found an object {}"},
      {R"({"devices": {}, "metrics": true})", wrong_type("metrics")},
      {R"({"devices": {}, "metrics": {"enabled": "yes"}})", wrong_type("metrics/enabled")},
      {R"({"devices": {}, "metrics": {"listen_address": 9464}})", wrong_type("metrics/listen_address")},
      {R"({"devices": {}, "metrics": {"listen_address": "localhost:9464"}})",
       wrong_value("metrics/listen_address", R"("localhost:9464" has no IPv4 address before its port: write it as "127.0.0.1:9464")")},
      {R"({"devices": {}, "metrics": {"listen_address": "127.0.0.1"}})",
       wrong_value("metrics/listen_address", R"("127.0.0.1" has no port: write it as "127.0.0.1:9464")")},
      {R"({"devices": {}, "metrics": {"listen_address": "127.0.0.1:0"}})",
       wrong_value("metrics/listen_address", R"("127.0.0.1:0" has no port from 1 to 65535 after its address)")},
      {R"({"devices": {}, "metrics": {"listen_address": "127.0.0.1:65536"}})",
       wrong_value("metrics/listen_address", R"("127.0.0.1:65536" has no port from 1 to 65535 after its address)")},
      {R"({"devices": {}, "metrics": {"listen_address": "127.0.0.1:94x"}})",
       wrong_value("metrics/listen_address", R"("127.0.0.1:94x" has no port from 1 to 65535 after its address)")},
      {R"({"devices": {}, "metrics": {"enabled": false, "listen_address": "0.0.0.0:9464"}})",
       wrong_value("metrics/listen_address", R"("0.0.0.0:9464" is not on the loopback (127.0.0.0/8): to serve the figures beyond this host, set "metrics": {"beyond_loopback": true} as well)")},
      {R"({"devices": {}, "metrics": {"listen_address": "127.0.0.1:9464", "beyond_loopback": "yes"}})",
       wrong_type("metrics/beyond_loopback")},
      // Device entries.
      {R"({"devices": {"M": 5}})", wrong_type("devices/M")},
      {R"({"devices": {"M": {"ip": "127.0.0.1"}}})", absent("devices/M/type")},
      {R"({"devices": {"M": {"type": ["MotorV2"]}}})", wrong_type("devices/M/type")},
      {R"({"devices": {"M": {"type": "motorV2", "ip": "127.0.0.1"}}})", wrong_value("devices/M/type", R"(unknown device type "motorV2")")},
      {R"({"devices": {"M": {"type": "UDPSendRecvDevice", "ip": "127.0.0.1"}}})", wrong_value("devices/M/type", R"(unknown device type "UDPSendRecvDevice")")},
      {R"({"devices": {"M": {"type": "MotorV2"}}})", absent("devices/M/ip")},
      {R"({"devices": {"E": {"type": "Encoder", "ip": "motor-one"}}})", wrong_value("devices/E/ip", R"("motor-one" is not a dotted-decimal IPv4 address)")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "256.0.0.1"}}})", wrong_value("devices/M/ip", R"("256.0.0.1" is not a dotted-decimal IPv4 address)")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.01"}}})", wrong_value("devices/M/ip", R"("127.0.0.01" is not a dotted-decimal IPv4 address)")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": " 127.0.0.1"}}})", wrong_value("devices/M/ip", R"(" 127.0.0.1" is not a dotted-decimal IPv4 address)")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": 2130706433}}})", wrong_value("devices/M/ip", R"("2130706433" is not a dotted-decimal IPv4 address)")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": ["127.0.0.1"]}}})", wrong_type("devices/M/ip")},
      {R"({"devices": {"IMU": {"type": "IMU", "baud_rate": 921600}}})", absent("devices/IMU/serial_port")},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": 0, "baud_rate": 921600}}})", wrong_type("devices/IMU/serial_port")},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "", "baud_rate": 921600}}})", wrong_value("devices/IMU/serial_port", "empty")},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0"}}})", absent("devices/IMU/baud_rate")},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 921601}}})", wrong_value("devices/IMU/baud_rate", "921601 is not a supported baud rate" + bauds)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": "fast"}}})", wrong_value("devices/IMU/baud_rate", R"("fast")" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": "9600 "}}})", wrong_value("devices/IMU/baud_rate", R"("9600 ")" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": true}}})", wrong_value("devices/IMU/baud_rate", "true" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": null}}})", wrong_value("devices/IMU/baud_rate", "null" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600.5}}})", wrong_value("devices/IMU/baud_rate", "9600.5" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": -9600}}})", wrong_value("devices/IMU/baud_rate", "-9600" + not_a_baud_rate)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": [9600]}}})",
       wrong_type("devices/IMU/baud_rate") + ": expected a baud rate (a whole number from 1 to 2147483647), found an array [9600]"},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": {}}}})",
       wrong_type("devices/IMU/sleep_microseconds") + ": expected a pause in microseconds (a whole number from 0 to 2147483647), found an object {}"},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": true}}})", wrong_value("devices/IMU/sleep_microseconds", "true" + not_a_pause)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": null}}})", wrong_value("devices/IMU/sleep_microseconds", "null" + not_a_pause)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": 0.5}}})", wrong_value("devices/IMU/sleep_microseconds", "0.5" + not_a_pause)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": -1}}})", wrong_value("devices/IMU/sleep_microseconds", "-1" + not_a_pause)},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "sleep_microseconds": "1ms"}}})", wrong_value("devices/IMU/sleep_microseconds", R"("1ms")" + not_a_pause)},
      // Worker entries.
      {R"({"devices": {}, "workers": {"a": {"name": "SystemStateWorker"}}})", wrong_type("workers")},
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker"}, 7]})", wrong_type("workers/1")},
      {R"({"devices": {}, "workers": [{"topic": "t"}]})", absent("workers/0/name")},
      {R"({"devices": {}, "workers": [{"name": ["SystemStateWorker"]}]})", wrong_type("workers/0/name")},
      {R"({"devices": {}, "workers": [{"name": "systemstateworker"}]})", wrong_value("workers/0/name", R"(unknown worker "systemstateworker")")},
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker", "topic": {"a": 1}}]})", wrong_type("workers/0/topic")},
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "protocol": "json"}]})", wrong_value("workers/0/protocol", R"("json" is neither "Json" nor "FastBinary")")},
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker", "protocol": ["Json"]}]})", wrong_type("workers/0/protocol")},
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "request_freq": [100]}]})",
       wrong_type("workers/0/request_freq") + ": expected a rate of polls per second (a whole number from 0 to 2147483647), found an array [100]"},
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "request_freq": {"hz": 100}}]})",
       wrong_type("workers/0/request_freq") + R"(: expected a rate of polls per second (a whole number from 0 to 2147483647), found an object {"hz":100})"},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "request_freq": true}]})", wrong_value("workers/0/request_freq", "true " + not_a_rate)},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "request_freq": 1e12}]})", wrong_value("workers/0/request_freq", "1e+12 " + not_a_rate)},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "request_freq": "+100"}]})", wrong_value("workers/0/request_freq", R"("+100" )" + not_a_rate)},
      // A rate with a fraction, or a negative one, would be a period of no pause or less.
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "request_freq": 0.5}]})", wrong_value("workers/0/request_freq", "0.5 " + not_a_rate)},
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "request_freq": 2.5}]})", wrong_value("workers/0/request_freq", "2.5 " + not_a_rate)},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "request_freq": -5}]})", wrong_value("workers/0/request_freq", "-5 " + not_a_rate)},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "request_freq": -1.5}]})", wrong_value("workers/0/request_freq", "-1.5 " + not_a_rate)},
      // Workers of two kinds on one topic, with or without "topic", under a prefix.
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker", "topic": "x"}, {"name": "PVCStateWorker", "topic": "x"}]})",
       wrong_value("workers/1/topic", R"("x" is the topic of workers/0, a SystemStateWorker: workers of two kinds cannot share it)")},
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker"}, {"name": "PIDIMMGetWorker"}]})",
       wrong_value("workers/1/topic", R"("" is the topic of workers/0, a SystemStateWorker: workers of two kinds cannot share it)")},
      {R"({"devices": {}, "topic_prefix": "robot/", "workers": [{"name": "MotorControlWorker", "topic": "a"}, {"name": "MotorControlWorker", "topic": "a"}, {"name": "OperationModeWorker", "topic": "a"}]})",
       wrong_value("workers/2/topic", R"("robot/a" is the topic of workers/0, a MotorControlWorker: workers of two kinds cannot share it)")},
      {R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "optional": "yes"}}})", wrong_type("devices/IMU/optional")},
      // A watchdog's safe command of a request kind of its own takes its value, and only it.
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1"}}, "workers": [{"name": "RobotCycleWorker", "joints": ["M"],
           "watchdog": {"timeout_ms": 50, "safe_command": "control_word"}}]})",
       absent("workers/0/watchdog/control_word")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1"}}, "workers": [{"name": "RobotCycleWorker", "joints": ["M"],
           "watchdog": {"timeout_ms": 50, "safe_command": "mode_of_operation", "mode_of_operation": "-8"}}]})",
       wrong_value("workers/0/watchdog/mode_of_operation",
                   R"("-8" is not a mode of operation (a whole number from -2147483648 to 2147483647))")},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1"}}, "workers": [{"name": "RobotCycleWorker", "joints": ["M"],
           "watchdog": {"timeout_ms": 50, "safe_command": "control_word", "control_word": {"value": 6}}}]})",
       wrong_type("workers/0/watchdog/control_word") +
           R"(: expected a control word (a whole number from -2147483648 to 2147483647), found an object {"value":6})"},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1"}}, "workers": [{"name": "RobotCycleWorker", "joints": ["M"],
           "watchdog": {"timeout_ms": 50, "safe_command": "hold_position", "mode_of_operation": 8}}]})",
       wrong_value("workers/0/watchdog/mode_of_operation",
                   R"(it is read only with "safe_command": "mode_of_operation": remove it, or choose that safe command)")},
      // A member given twice, anywhere: by its name as the reader decodes it.
      {R"({"devices": {}, "workers": [{"name": "SystemStateWorker", "topic": "s", "name": "PVCStateWorker"}]})",
       "Duplicate member 'workers/0/name" + in_file + path_ + ": given at lines 1 and 1, and only the last would be read: keep one"},
      {"{\"devices\": {\"J1\": {\"type\": \"MotorV2\", \"ip\": \"127.0.0.1\"},\n\n \"J\\u0031\": {\"type\": \"MotorV2\", \"ip\": \"127.0.0.2\"}}}",
       "Duplicate member 'devices/J1" + in_file + path_ + ": given at lines 1 and 3, and only the last would be read: keep one"},
  };
  // Every case rewrites the same path, because the expected lines were built with path_. The
  // config text is the label, since the cases have no names.
  for (const Case& c : cases) {
    write(path_, c.config);
    EXPECT_EQ(check({path_}), 1) << c.config;
    EXPECT_EQ(lines_, (std::vector<std::string>{c.problem, "Config file has 1 problem: " + path_})) << c.config;
  }

  // Every problem of a file is reported, in the order start-up meets them.
  write(path_, R"({"protocol_json_port": 0, "devices": {)" + motor +
                   R"(, "N": {"type": "Encoder", "ip": "x"}}, "workers": [{"name": "X"}, {"name": "PVCStateWorker", "protocol": 1}]})");
  // Four faults in one file still give status 1: the status says that there are problems, and the
  // last line says how many.
  EXPECT_EQ(check({path_}), 1);
  // The order is top level, devices, then workers, each by its place. Device M is sound and adds
  // nothing. The protocol 1 is a number, yet it is refused as the value "1" and not as a wrong
  // type; an array there would be a wrong type.
  EXPECT_EQ(lines_, (std::vector<std::string>{wrong_value("protocol_json_port", "0 is not a port (a whole number from 1 to 65535)"),
                                              wrong_value("devices/N/ip", R"("x" is not a dotted-decimal IPv4 address)"),
                                              wrong_value("workers/0/name", R"(unknown worker "X")"),
                                              wrong_value("workers/1/protocol", R"("1" is neither "Json" nor "FastBinary")"),
                                              "Config file has 4 problems: " + path_}));
}

// Whatever the path names, the check ends at once: a FIFO without a writer, a device
// that never ends and a directory are no configuration, nor a file beyond the bound.
TEST_F(ConfigCheck, PathThatIsNoRegularFileIsOneProblem) {
  const auto cases = unusable_config_paths(dir_);
  // An empty list from the helper would let the loop below pass without having checked anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // The path goes on the command line as it is, and the problem names the file and the cause but
    // no member, since there is no document to look into. The 20 s limit in check() bounds a run
    // that would hang on such a path.
    EXPECT_EQ(check({c.path}), 1) << c.path;
    EXPECT_EQ(lines_, (std::vector<std::string>{"Failed to load json file: " + c.path + ": " + c.why,
                                                "Config file has 1 problem: " + c.path}));
  }
}

// What start-up refuses, the check refuses: every refusal of the bridge's own tables,
// for the mode those runs use, often with a finer line (the member inside the entry, the
// parser's place). The tables of this file run both themselves.
TEST_F(ConfigCheck, EveryStartUpRefusalOfTheBridgeTestsIsRefused) {
  // The three tables are joined into one list so that a refusal added to any of them is held
  // against the check without a change here.
  std::vector<StartUpRefusal> refusals = unloadable_configs(path_);
  // The braced list needs both calls to return the same type, and it keeps their results alive for
  // the whole loop, so taking each group by reference is sound.
  for (const auto& group : {wrongly_typed_configs(path_), refused_entries(path_)}) {
    refusals.insert(refusals.end(), group.begin(), group.end());
  }
  for (const StartUpRefusal& c : refusals) {
    // The file of the case before is removed first. A case without a config means that no file
    // exists, and with an old file left in place it would test that one instead.
    unlink(path_.c_str());
    if (c.config) write(path_, *c.config);
    const std::string label = c.config ? *c.config : "(no file)";
    std::vector<std::string> args = {path_};
    // The case's own arguments follow the path, so the check judges the file for the same mode as
    // the start-up run that refused it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(check(args), 1) << label;
    ASSERT_FALSE(lines_.empty()) << label;
    // Only the start of the last line is compared, as the number of problems and the lines before
    // it may differ from what start-up prints. rfind with position 0 is a test for a prefix; it
    // tells the problem count from "Config file is valid: ".
    EXPECT_EQ(lines_.back().rfind("Config file has ", 0), 0u) << label << ": " << lines_.back();
  }
}

// The counterpart of the refusals: a check that refused too much would fail here. The expected
// output is the one line saying the file is valid, so a file that draws a mere warning does not
// count as good either.
TEST_F(ConfigCheck, GoodFilesPassWithStatusZero) {
  const std::string source = BRIDGE_SOURCE_DIR;
  // A non-optional IMU whose line is not there is warned of.
  const PtyPair line;
  // Without a terminal the case that uses its path would draw a warning or a refusal for the
  // serial line, and the comparison would fail for a reason that has nothing to do with the file.
  ASSERT_TRUE(line.ok());
  // Many values sit on the edge of their range: domain 232, periods 100.0 and 60000, port 65535,
  // control words at both ends. A total size equal to the file size (1024 and "1024") passes,
  // because only a smaller total is refused. A null request_freq is taken, unlike a null
  // dds_domain. Where workers are listed, a device of their kind is listed too, or the check would
  // print a warning that it has none to serve.
  const std::string good[] = {
      R"({"devices": {}})",
      // Comments, both representations, the rates and protocols that start-up takes,
      // integers written as strings, and a "workers" member that holds no workers.
      R"(// robot
         {"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1"}, /* IMU */
                      "IMU": {"type": "IMU", "serial_port": ")" + line.path() + R"(", "baud_rate": "9600",
                              "sleep_microseconds": "1000"}},
          "protocol_json_port": "2400", "data_representation": "XCDR2", "dds_domain": 232,
          "workers": [{"name": "PVCStateWorker", "topic": "pvc", "protocol": "FastBinary", "request_freq": 2.0},
                      {"name": "IMUStateWorker", "topic": "imu", "request_freq": null}]})",
      R"({"devices": {}, "data_representation": "XCDR1", "workers": "none", "dds_domain": "0"})",
      // Workers of one kind share a topic; an optional IMU beside the motor they serve.
      R"({"devices": {"IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "optional": true},
                      "M": {"type": "MotorV2", "ip": "127.0.0.1"}},
          "workers": [{"name": "SystemStateWorker", "topic": "x"}, {"name": "SystemStateWorker", "topic": "x"}]})",
      // A whole-robot worker on two motors, its rate written as a text; one without a rate.
      R"({"devices": {"A": {"type": "MotorV2", "ip": "127.0.0.1"}, "B": {"type": "MotorV2", "ip": "127.0.0.2"}},
          "workers": [{"name": "RobotCycleWorker", "topic": "robot", "joints": ["B", "A"], "state_freq": "100",
                       "protocol": "FastBinary"},
                      {"name": "RobotCycleWorker", "topic": "arm", "joints": ["A"]}]})",
      // Each safe command that carries a value, with it: the ends of its range, a text of digits.
      R"({"devices": {"A": {"type": "MotorV2", "ip": "127.0.0.1"}},
          "workers": [{"name": "RobotCycleWorker", "topic": "a", "joints": ["A"],
                       "watchdog": {"timeout_ms": 50, "safe_command": "control_word", "control_word": 2147483647}},
                      {"name": "RobotCycleWorker", "topic": "b", "joints": ["A"],
                       "watchdog": {"timeout_ms": 1, "safe_command": "mode_of_operation", "mode_of_operation": -2147483648}},
                      {"name": "RobotCycleWorker", "topic": "c", "joints": ["A"],
                       "watchdog": {"timeout_ms": "60000", "safe_command": "control_word", "control_word": "6"}}]})",
      R"({"devices": {}, "bridge_status": {"topic": "health", "period_ms": 60000, "enabled": false}})",
      R"({"devices": {}, "bridge_status": {"period_ms": 100.0}})",
      R"({"devices": {}, "bridge_status": {"period_ms": "1000"}})",
      R"({"devices": {}, "metrics": {"enabled": true, "listen_address": "127.8.9.10:65535"}})",
      R"({"devices": {}, "metrics": {"enabled": true, "listen_address": "0.0.0.0:1", "beyond_loopback": true}})",
      R"({"devices": {}, "recorder_max_file_bytes": 1024, "recorder_max_total_bytes": "1024"})",
      R"({"devices": {}, "recorder_max_file_bytes": 1073741824, "recorder_max_total_bytes": 1125899906842624})",
      // One name in several objects, in a comment or in a text is no member given twice.
      R"({"devices": {"A": {"type": "MotorV2", "ip": "127.0.0.1"}, "B": {"type": "MotorV2", "ip": "127.0.0.2"}},
          /* "devices": {} */ "topic_prefix": "\"devices\": {}", // "topic_prefix"
          "bridge_status": {"topic": "devices"}})",
  };
  for (const std::string& config : good) {
    write(path_, config);
    // Both modes must give the same verdict. In use_imu mode a device named with "IMU" counts as
    // one whose line will be opened, so the mode matters for the files that hold one.
    for (const char* mode : {"no_imu", "use_imu"}) {
      EXPECT_EQ(check({path_, mode}), 0) << config << mode;
      EXPECT_EQ(lines_, (std::vector<std::string>{"Config file is valid: " + path_})) << config << mode;
    }
  }
  // The shipped files are checked where they lie in the source tree and without a mode. Their
  // expected lines come from the helper, not from the plain line used above, but the status has to
  // be 0 all the same.
  for (const std::string& shipped : {source + "/examples/bridge_config.json", source + "/packaging/service_config.json"}) {
    EXPECT_EQ(check({shipped}), 0) << shipped;
    EXPECT_EQ(lines_, shipped_check_lines(shipped));
  }
}

// Mistakes that would move the wrong joint or reach a network, each refused by the
// check and by start-up with the same reason: a member given twice (the reader keeps
// the last), two devices on one address, an address of no single host, and a port or
// rate that is not a whole number, which start-up read as 0, 1 or its leading digits.
TEST_F(ConfigCheck, MistakesThatReachTheWrongPeerAreRefusedByCheckAndStartUp) {
  // Each case goes through two programs' worth of behaviour: the check's full output is compared
  // with check_line, and start-up's output must contain the refusal once.
  struct Case {
    std::string config;
    std::string check_line;    // after "<kind> member '", with the file's path
    std::string startup_line;  // empty: the check's line
  };
  // Begins with the quote that closes the member's path and ends with the colon before the reason,
  // so a line is built as kind, member, file, reason.
  const std::string file = "' in config file: " + path_ + ": ";
  const auto ip_refusal = [&](const std::string& device, const std::string& ip, const std::string& why) {
    return "Wrong value of member 'devices/" + device + "/ip" + file + "\"" + ip + "\" " + why +
           ": give the device's own address";
  };
  const auto value = [&](const std::string& member, const std::string& why) {
    return "Wrong value of member '" + member + file + why;
  };
  const std::string port = " is not a port (a whole number from 1 to 65535)";
  const std::string rate = " is not a rate of polls per second (a whole number from 0 to 2147483647)";
  const std::string keep_one = ", and only the last would be read: keep one";
  // Start-up puts /dev/ before the configured name, so an absolute path outside /dev turns up as
  // /dev//home/team/imu-link in its open error. This explanation follows that error, while the
  // check gives it straight after the configured path.
  const std::string outside_dev =
      " is a path outside /dev: only paths under /dev/ and bare names (ttyUSB0, read as /dev/ttyUSB0) are read";
  const Case cases[] = {
      {"{\"devices\": {\"J1\": {\"type\": \"MotorV2\", \"ip\": \"127.0.0.1\"},\n"
       "             \"J1\": {\"type\": \"Encoder\", \"ip\": \"127.0.0.2\"}}}",
       "Duplicate member 'devices/J1" + file + "given at lines 1 and 2" + keep_one, ""},
      {"{\"devices\": {}, \"workers\": [{\"name\": \"SystemStateWorker\", \"topic\": \"s\"}],\n"
       " // a list emptied below\n \"workers\": []}",
       "Duplicate member 'workers" + file + "given at lines 1 and 3" + keep_one, ""},
      {R"({"devices": {"Leg_01": {"type": "MotorV2", "ip": "127.0.0.5"}, "Leg_06": {"type": "MotorV2", "ip": "127.0.0.5"}}})",
       value("devices/Leg_06/ip", R"("127.0.0.5" is also the ip of devices/Leg_01: a request for either would reach )"
                                  "the same device; give each device its own address"),
       ""},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "255.255.255.255"}}})",
       ip_refusal("M", "255.255.255.255", "is a broadcast address, which reaches every host of its network"), ""},
      {R"({"devices": {"E": {"type": "Encoder", "ip": "239.1.2.3"}}})",
       ip_refusal("E", "239.1.2.3", "is a multicast address (224.0.0.0/4), which reaches every host of a group"), ""},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "0.0.0.0"}}})",
       ip_refusal("M", "0.0.0.0", "is the address of no host (datagrams to it stay on this computer)"), ""},
      // The loopback's subnet, as any local interface's.
      {R"({"devices": {"E": {"type": "Encoder", "ip": "127.0.0.0"}}})",
       ip_refusal("E", "127.0.0.0", "is the network address of the subnet 127.0.0.0/8 (lo), which names no host"), ""},
      {R"({"devices": {}, "protocol_json_port": true})", value("protocol_json_port", "true" + port), ""},
      {R"({"devices": {}, "protocol_json_port": null})", value("protocol_json_port", "null" + port), ""},
      {R"({"devices": {}, "protocol_fastbinary_port": 0})", value("protocol_fastbinary_port", "0" + port), ""},
      {R"({"devices": {}, "protocol_fastbinary_port": 2335.5})", value("protocol_fastbinary_port", "2335.5" + port), ""},
      {R"({"devices": {}, "protocol_json_port": "abc"})", value("protocol_json_port", R"("abc")" + port), ""},
      {R"({"devices": {}, "protocol_json_port": "2333x"})", value("protocol_json_port", R"("2333x")" + port), ""},
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "topic": "p", "request_freq": "fast"}]})",
       value("workers/0/request_freq", R"("fast")" + rate),
       R"(Wrong value of member 'request_freq' in config of worker PVCStateWorker: "fast")" + rate},
      {R"({"devices": {}, "workers": [{"name": "IMUStateWorker", "topic": "i", "request_freq": true}]})",
       value("workers/0/request_freq", "true" + rate),
       "Wrong value of member 'request_freq' in config of worker IMUStateWorker: true" + rate},
      {R"({"devices": {}, "dds_security": "requird"})",
       value("dds_security", R"("requird" is neither "required" nor "optional")"), ""},
      {R"({"devices": {"IMU_1": {"type": "IMU", "serial_port": "/home/team/imu-link", "baud_rate": 921600}}})",
       value("devices/IMU_1/serial_port", "/home/team/imu-link" + outside_dev),
       "Error opening /dev//home/team/imu-link: No such file or directory: /home/team/imu-link" + outside_dev},
  };
  // One set of options serves every case, since the path stays the same and only the file's
  // content changes. The mode is use_imu so that start-up tries the IMU's line; without it the
  // last case would not meet its refusal.
  ProcessOptions startup;
  startup.env["BRIDGE_CONFIG_FILE"] = path_;
  startup.args = {"use_imu"};
  startup.working_directory = dir_;
  // The serial port's open errors go to standard error.
  startup.merge_stderr = true;
  for (const Case& c : cases) {
    write(path_, c.config);
    EXPECT_EQ(check({path_}), 1) << c.config;
    EXPECT_EQ(lines_, (std::vector<std::string>{c.check_line, "Config file has 1 problem: " + path_})) << c.config;

    // Reads the very file the check has just refused, here through the environment and not as an
    // argument.
    ChildProcess bridge(built_program("Bridge/src/bridge"), startup);
    // The line is printed before the bridge would run; one that runs is stopped at once.
    EXPECT_FALSE(bridge.wait_for_line("Application has running...", 20s)) << c.config;
    bridge.send_signal(SIGINT);
    // Status 1 is a refusal. A bridge that had started and was then stopped by SIGINT would end
    // with 0, so this fails too if the file was accepted. Waiting here also completes the output
    // before the lines are counted.
    EXPECT_EQ(bridge.wait_exit(20s), 1) << c.config;
    EXPECT_EQ(bridge.count_lines(c.startup_line.empty() ? c.check_line : c.startup_line), 1u) << c.config;
  }

  // A correct file passes both: devices on addresses of their own, ports and a rate
  // given as texts of digits (which start-up reads as the numbers they spell).
  write(path_, R"({"devices": {"Leg_01": {"type": "MotorV2", "ip": "127.0.0.5"}, "Leg_06": {"type": "MotorV2", "ip": "127.0.0.6"},
                               "Encoder_1": {"type": "Encoder", "ip": "127.0.0.7"}},
                   "protocol_json_port": "2400", "protocol_fastbinary_port": 2401.0,
                   "workers": [{"name": "PVCStateWorker", "topic": "p", "request_freq": "200"}]})");
  // Without this half the test would also pass if both programs refused everything.
  EXPECT_EQ(check({path_}), 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Config file is valid: " + path_}));
  ChildProcess bridge(built_program("Bridge/src/bridge"), startup);
  EXPECT_TRUE(bridge.wait_for_line("Application has running...", 20s));
  EXPECT_EQ(bridge.count_lines("Create device instance by json: [Leg_06]"), 1u);
  // The file has three devices, and the count is three. The number stands without quotes although
  // the file gives "2400" as a text, which shows that the text was turned into a number before the
  // devices got it.
  EXPECT_EQ(bridge.count_lines("\"protocol_json_port\" : 2400,"), 3u);
  bridge.send_signal(SIGINT);
  EXPECT_EQ(bridge.wait_exit(20s), 0);
}

// An IMU's serial line that start-up would refuse (not there, not a terminal) is a
// problem for the check of a run that opens it, with the reason start-up gives, and a
// warning for the check of a run that does not: a robot that runs without the IMU
// still starts, and the service checks for the mode it starts in.
TEST_F(ConfigCheck, ASerialLineStartUpRefusesIsAProblemInTheModeThatOpensIt) {
  // Declared for the whole test, since its path is one of the cases and has to be a terminal for
  // every run of that case.
  PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  // This path must not exist, and the next one lies in a folder shared with other processes. The
  // process id keeps both apart from those of a test run at the same time.
  const std::string missing = "/dev/talvex_no_line_" + std::to_string(getpid());
  const std::string plain_file = "/dev/shm/talvex_plain_line_" + std::to_string(getpid());
  // A regular file under /dev. One in the test's own folder would be refused as a path outside
  // /dev before the question of a terminal came up.
  write(plain_file, "");
  const std::string cannot_open = "Error opening " + missing + ": No such file or directory";
  const std::string not_terminal = plain_file + " is not a terminal (a regular file)";
  const std::string null_device = "/dev/null is not a terminal (a character device)";
  // Offers "optional" as a way out because it helps when the line is absent. The text for a line
  // that is no terminal leaves it out: there an optional IMU is refused as well.
  const std::string fix_open = ": start-up refuses an IMU whose line it cannot open; give the IMU's line, or "
                               "\"optional\": true to start without it";
  const std::string fix_terminal = ": start-up refuses an IMU whose line is not a terminal; give the IMU's serial line";
  // Ends the warnings only. A problem ends with the advice on how to mend it, so the two cannot be
  // taken for each other.
  const std::string only_use_imu = ": a use_imu run would refuse it; a run without the IMU does not open it";
  struct Case {
    std::string name;  // of the device: without "IMU" it is created in either mode
    std::string port;
    bool optional;
    std::string no_imu;   // the check's line without use_imu: a warning, a problem or none
    std::string use_imu;  // with it: a problem or none
    std::string startup;  // start-up's line in use_imu, when it refuses
  };
  // The prefix "Wrong value" is more than wording here: the loop below takes it as the sign that
  // the case is refused, while lines built by the next helper begin with "Warning" and leave the
  // status at 0.
  const auto problem = [&](const std::string& name, const std::string& why) {
    return "Wrong value of member 'devices/" + name + "/serial_port' in config file: " + path_ + ": " + why;
  };
  const auto warning = [&](const std::string& name, const std::string& why) {
    return "Warning for member 'devices/" + name + "/serial_port' in config file: " + path_ + ": " + why;
  };
  // Each row gives three outcomes for one device. For IMU_1 on a missing line: a warning and
  // status 0 without use_imu, a problem and status 1 with it, and start-up's own error in use_imu
  // mode. Gyro has the same problem text twice, because its name lacks "IMU" and it is created in
  // both modes. Empty texts mean that the check prints only that the file is valid.
  const Case cases[] = {
      {"IMU_1", missing, false, warning("IMU_1", cannot_open + only_use_imu), problem("IMU_1", cannot_open + fix_open),
       cannot_open},
      {"IMU_1", plain_file, false, warning("IMU_1", not_terminal + only_use_imu),
       problem("IMU_1", not_terminal + fix_terminal), "Cannot open serial port by name: " + plain_file},
      // A character device is opened only for a run that opens it.
      {"IMU_1", "/dev/null", false, "", problem("IMU_1", null_device + fix_terminal),
       "Cannot open serial port by name: /dev/null"},
      {"Gyro", missing, false, problem("Gyro", cannot_open + fix_open), problem("Gyro", cannot_open + fix_open),
       cannot_open},
      // An optional IMU starts without its line, but not on a line that is no terminal.
      {"IMU_1", missing, true, "", "", ""},
      {"IMU_1", plain_file, true, warning("IMU_1", not_terminal + only_use_imu),
       problem("IMU_1", not_terminal + fix_terminal), "Cannot open serial port by name: " + plain_file},
      {"IMU_1", terminal.path(), false, "", "", ""},
  };
  for (const Case& c : cases) {
    // The file is put together from the case: a missing, optional IMU_1 becomes {"devices":
    // {"IMU_1": {"type": "IMU", "serial_port": "<missing>", "baud_rate": 115200, "optional":
    // true}}}. The boolean is written without quotes, as a text there would be a wrong type.
    write(path_, R"({"devices": {")" + c.name + R"(": {"type": "IMU", "serial_port": ")" + c.port +
                     R"(", "baud_rate": 115200, "optional": )" + (c.optional ? "true" : "false") + "}}}");
    const std::string label = c.name + " " + c.port + (c.optional ? " optional" : "");
    for (const bool use_imu : {false, true}) {
      const std::string& line = use_imu ? c.use_imu : c.no_imu;
      // The expected line alone decides the outcome: "Wrong value" means status 1 and no start,
      // while a warning or an empty text means status 0 and a bridge that runs. A new row needs no
      // separate flag, but its line has to begin with the right word.
      const bool refused = line.rfind("Wrong value", 0) == 0;
      EXPECT_EQ(check(use_imu ? std::vector<std::string>{path_, "use_imu"} : std::vector<std::string>{path_}),
                refused ? 1 : 0)
          << label << use_imu;
      // One or two lines: the warning or problem, if there is one, and then the verdict. A warning
      // is followed by "Config file is valid", since it does not count as a problem.
      std::vector<std::string> expected;
      if (!line.empty()) expected.push_back(line);
      expected.push_back(refused ? "Config file has 1 problem: " + path_ : "Config file is valid: " + path_);
      EXPECT_EQ(lines_, expected) << label << use_imu;

      ProcessOptions startup;
      startup.env["BRIDGE_CONFIG_FILE"] = path_;
      // The options are made anew in each round, so that use_imu is not carried over into the next
      // case's run without it.
      if (use_imu) startup.args = {"use_imu"};
      startup.working_directory = dir_;
      startup.merge_stderr = true;
      ChildProcess bridge(built_program("Bridge/src/bridge"), startup);
      const bool runs = bridge.wait_for_line("Application has running...", 20s);
      // The point of the test: the bridge runs exactly where the check let the file pass. A check
      // that is stricter or laxer than start-up shows up here, for every device and in both modes.
      EXPECT_EQ(runs, !refused) << label << use_imu;
      bridge.send_signal(SIGINT);
      // Both ways of ending are told apart by status: 0 for a bridge that ran and was stopped by
      // the signal, 1 for one that refused to start.
      EXPECT_EQ(bridge.wait_exit(20s), refused ? 1 : 0) << label << use_imu;
      if (refused) {
        // Looked for only after a refusal, because several rows leave the text empty. For a
        // missing line start-up prints the same open error that the check's line contains; for a
        // line that is no terminal it has a wording of its own.
        EXPECT_EQ(bridge.count_lines(c.startup), 1u) << label << use_imu;
      }
    }
  }
  // This file lies in /dev/shm and not in the test's folder, so it is removed by name.
  unlink(plain_file.c_str());
}

// A worker whose kind of device the configuration lacks answers nothing: the check and
// start-up both warn of it, with the fix, and go on.
TEST_F(ConfigCheck, AWorkerWithoutItsKindOfDeviceIsWarnedOfByCheckAndStartUp) {
  struct Case {
    std::string config;
    std::string warning;  // empty: none
  };
  const std::string motor = R"("M": {"type": "MotorV2", "ip": "127.0.0.5"})";
  // The line names no file, unlike the check's other lines, so the same text can be looked for in
  // the output of both programs. The worker is given by its place and its name, for example
  // "workers/1 (EncoderStateWorker)".
  const auto warning = [](const std::string& worker, const std::string& type) {
    return "Worker " + worker + " has no device to serve: the configuration has no device of type \"" + type +
           "\"; add one under \"devices\" or remove the worker";
  };
  // In the first case the motor serves the SystemStateWorker, so only the second worker is warned
  // of. The last case has a device for each worker and must draw no warning.
  const Case cases[] = {
      {R"({"devices": {)" + motor + R"(}, "workers": [{"name": "SystemStateWorker", "topic": "s"},
                                                   {"name": "EncoderStateWorker", "topic": "e"}]})",
       warning("workers/1 (EncoderStateWorker)", "Encoder")},
      {R"({"devices": {)" + motor + R"(}, "workers": [{"name": "IMUStateWorker", "topic": "imu_state"}]})",
       warning("workers/0 (IMUStateWorker)", "IMU")},
      {R"({"devices": {"E": {"type": "Encoder", "ip": "127.0.0.6"}}, "workers": [{"name": "PositionControlWorker", "topic": "p"}]})",
       warning("workers/0 (PositionControlWorker)", "MotorV2")},
      {R"({"devices": {)" + motor + R"(, "E": {"type": "Encoder", "ip": "127.0.0.6"}},
          "workers": [{"name": "PositionControlWorker", "topic": "p"}, {"name": "EncoderStateWorker", "topic": "e"}]})",
       ""},
  };
  ProcessOptions startup;
  startup.env["BRIDGE_CONFIG_FILE"] = path_;
  startup.working_directory = dir_;
  for (const Case& c : cases) {
    write(path_, c.config);
    // Status 0 although a warning is printed: a team that acts on the status alone can still
    // restart with such a file.
    EXPECT_EQ(check({path_}), 0) << c.config;
    std::vector<std::string> expected;
    if (!c.warning.empty()) expected.push_back(c.warning);
    expected.push_back("Config file is valid: " + path_);
    EXPECT_EQ(lines_, expected) << c.config;

    ChildProcess bridge(built_program("Bridge/src/bridge"), startup);
    EXPECT_TRUE(bridge.wait_for_line("Application has running...", 20s)) << c.config;
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(20s), 0) << c.config;
    if (!c.warning.empty()) {
      EXPECT_EQ(bridge.count_lines(c.warning), 1u) << c.config;
    }
    // Counts by the part that is common to all these warnings. The exact count above would miss a
    // second warning about another worker, and the case without a warning has no exact line to
    // look for.
    EXPECT_EQ(bridge.count_lines("has no device to serve"), c.warning.empty() ? 0u : 1u) << c.config;
  }
}

// Members that nothing reads fail the check (start-up would run on without them), each
// named, with the known member it is a typo of when one is close.
TEST_F(ConfigCheck, UnknownMembersFailWithTheNearestKnownMember) {
  struct Case {
    const char* config;
    std::vector<std::pair<std::string, std::string>> members;  // the member, and the hint or ""
  };
  // The expected order is by name within each object, not by place in the file: "Workers" comes
  // before "topic_prefx" because capitals sort first, and "enable" before "perod_ms". A hint comes
  // from the members that this kind of entry reads: "ip" in an IMU and "request_freq" in a
  // SystemStateWorker get none, though other kinds read them. "sleep_us" is too far from
  // "sleep_microseconds" for a hint. The IMU is optional so that a missing ttyUSB0 adds no line.
  const Case cases[] = {
      {R"({"devices": {}, "topic_prefx": "robot/", "Workers": []})", {{"Workers", "workers"}, {"topic_prefx", "topic_prefix"}}},
      {R"({"devices": {"M": {"type": "MotorV2", "ip": "127.0.0.1", "baud_rate": 9600},
                       "IMU": {"type": "IMU", "serial_port": "ttyUSB0", "baud_rate": 9600, "ip": "127.0.0.1", "sleep_us": 5,
                               "baudrate": 9600, "optional": true}}})",
       {{"devices/IMU/baudrate", "baud_rate"}, {"devices/IMU/ip", ""}, {"devices/IMU/sleep_us", ""},
        {"devices/M/baud_rate", ""}}},
      // "request_freq" is read by the polling workers only.
      {R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "topic": "p", "request_frq": 200},
                                      {"name": "SystemStateWorker", "topic": "s", "request_freq": 5},
                                      {"name": "IMUStateWorker", "topic": "i", "Request_Freq": 5, "topics": "x"}]})",
       {{"workers/0/request_frq", "request_freq"}, {"workers/1/request_freq", ""},
        {"workers/2/Request_Freq", "request_freq"}, {"workers/2/topics", "topic"}}},
      {R"({"devices": {}, "bridge_status": {"topic": "health", "perod_ms": 500, "enable": false}})",
       {{"bridge_status/enable", "enabled"}, {"bridge_status/perod_ms", "period_ms"}}},
      {R"({"devices": {}, "metrics": {"enabled": true, "listen_adress": "127.0.0.1:9464"}})",
       {{"metrics/listen_adress", "listen_address"}}},
      // A whole-robot worker reads "state_freq" and "joints", not "request_freq".
      {R"({"devices": {"A": {"type": "MotorV2", "ip": "127.0.0.1"}},
           "workers": [{"name": "RobotCycleWorker", "topic": "r", "joints": ["A"], "state_frq": 5, "request_freq": 5,
                        "joint": ["A"]}]})",
       {{"workers/0/joint", "joints"}, {"workers/0/request_freq", ""}, {"workers/0/state_frq", "state_freq"}}},
  };
  for (const Case& c : cases) {
    write(path_, c.config);
    EXPECT_EQ(check({path_}), 1) << c.config;
    std::vector<std::string> expected;
    for (const auto& [member, hint] : c.members) {
      // With a hint the line ends, for 'workers/2/topics', in: ignored; did you mean "topic"?
      // Without one it ends at "ignored".
      expected.push_back("Unknown member '" + member + "' in config file: " + path_ + ": ignored" +
                         (hint.empty() ? "" : "; did you mean \"" + hint + "\"?"));
    }
    // The number of listed members sets the count and the plural: two members give "2 problems",
    // the single misspelt member of "metrics" gives "1 problem".
    expected.push_back("Config file has " + std::to_string(c.members.size()) + " problem" +
                       (c.members.size() == 1 ? "" : "s") + ": " + path_);
    EXPECT_EQ(lines_, expected) << c.config;
  }
  // An entry of an unknown kind is a problem, and its members are not guessed at.
  write(path_, R"({"devices": {"M": {"type": "motorV2", "ip": "127.0.0.1", "x": 1}}})");
  EXPECT_EQ(check({path_}), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Wrong value of member 'devices/M/type' in config file: " + path_ + R"(: unknown device type "motorV2")",
                        "Config file has 1 problem: " + path_}));
}

TEST_F(ConfigCheck, WithoutAFileItChecksTheOneStartUpReads) {
  write(path_, R"({"devices": {}})");
  write(dir_ + "/bridge_config.json", R"({"devices": 1})");

  ProcessOptions from_environment;
  from_environment.env["BRIDGE_CONFIG_FILE"] = path_;
  // No argument at all, so the file comes from BRIDGE_CONFIG_FILE although a bridge_config.json
  // lies in the working directory.
  EXPECT_EQ(check({}, from_environment), 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Config file is valid: " + path_}));

  ProcessOptions default_file;
  // With no value for the variable the check falls back to bridge_config.json. That name is
  // relative and is found because check() runs in dir_; the lines print it as it is, without the
  // folder.
  default_file.env["BRIDGE_CONFIG_FILE"] = std::nullopt;
  EXPECT_EQ(check({}, default_file), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{"No member 'devices' in config file: bridge_config.json",
                                              "Config file has 1 problem: bridge_config.json"}));

  // A file named on the command line wins over the variable.
  EXPECT_EQ(check({dir_ + "/bridge_config.json"}, from_environment), 1);
}

// Files opened while a process runs, seen through inotify.
class OpenWatch {
 public:
  // The descriptor does not block, because opened() reads until nothing is left and would
  // otherwise wait for an event that may not come. It is closed on exec, so child processes do not
  // inherit it.
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { close(fd_); }
  // The path has to exist already, as inotify watches the file and not its name. Events are queued
  // from this call on, so a watch is set after the test has written the file and before the
  // process under test starts. The returned watch number is the key that leads from an event back
  // to the path.
  void watch(const std::string& path) { watches_[inotify_add_watch(fd_, path.c_str(), IN_OPEN)] = path; }
  // Empties the queue and returns the paths its events belong to. The kernel keeps the events, so
  // this can be called after the process has ended, but reading consumes them: a second call
  // reports only what came later. A file opened several times appears once.
  std::set<std::string> opened() {
    std::set<std::string> paths;
    // The bytes are read as inotify_event structures below, so the buffer needs their alignment,
    // which a plain char array does not promise.
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    // One read can return several events, and there may be more than fit the buffer. The loop ends
    // when read returns -1 because the queue is empty.
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        paths.insert(watches_[event->wd]);
        // Events vary in length: a fixed head and then len bytes for a name. Stepping by the head
        // alone would land inside the name whenever there is one.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return paths;
  }

 private:
  int fd_;
  std::map<int, std::string> watches_;
};

TEST_F(ConfigCheck, OpensNoDeviceAndCreatesNoParticipant) {
  // The IMU's "serial line" and the Fast DDS profile are files whose opening shows:
  // start-up opens the one to read the IMU (and then refuses it, a file being no
  // terminal) and the other to create its participant.
  const std::string port_name = "config_check_imu_" + std::to_string(getpid());
  // The configuration names this file as shm/<name>, which is read under /dev/. The check's lines
  // show the full /dev/shm path, while start-up's refusal repeats the short name.
  const std::string port = "/dev/shm/" + port_name;
  const std::string profile = dir_ + "/profile.xml";
  // Written before any watch is set, for two reasons: inotify needs an existing file, and the
  // test's own opening of it must not be counted.
  write(port, "");
  write(profile, R"(<?xml version="1.0" encoding="UTF-8" ?><dds xmlns="http://www.eprosima.com"><profiles>)"
                 R"(<participant profile_name="p" is_default_profile="true"><rtps/></participant></profiles></dds>)");
  write(path_, R"({"devices": {"IMU_1": {"type": "IMU", "serial_port": "shm/)" + port_name +
                   R"(", "baud_rate": 115200}}})");
  // Passed to both checks and to the start-up run, so that all three are given the same profile
  // and the same configuration.
  ProcessOptions options;
  options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = profile;
  options.env["BRIDGE_CONFIG_FILE"] = path_;

  OpenWatch check_watch;
  check_watch.watch(port);
  check_watch.watch(profile);
  // No argument is given, so the file comes from the environment and the mode is the one without
  // the IMU. The line that is no terminal is then only a warning.
  EXPECT_EQ(check({}, options), 0);
  const std::string not_a_terminal = "' in config file: " + path_ + ": " + port + " is not a terminal (a regular file): ";
  EXPECT_EQ(lines_, (std::vector<std::string>{"Warning for member 'devices/IMU_1/serial_port" + not_a_terminal +
                                                  "a use_imu run would refuse it; a run without the IMU does not open it",
                                              "Config file is valid: " + path_}));
  // For a use_imu run it is refused, seen from the file system alone.
  EXPECT_EQ(check({"", "use_imu"}, options), 1);
  // The lines name path_ although the file argument was an empty text: it keeps the place before
  // the mode, and the file is still taken from BRIDGE_CONFIG_FILE.
  EXPECT_EQ(lines_, (std::vector<std::string>{"Wrong value of member 'devices/IMU_1/serial_port" + not_a_terminal +
                                                  "start-up refuses an IMU whose line is not a terminal; give the IMU's "
                                                  "serial line",
                                              "Config file has 1 problem: " + path_}));
  // Read only now, so one watch covers both checks, the one with use_imu included: the kind of the
  // file was found out without opening it.
  EXPECT_EQ(check_watch.opened(), std::set<std::string>{});

  // A new watch with a queue of its own, so nothing from the checks can be mistaken for an opening
  // by start-up.
  OpenWatch start_watch;
  start_watch.watch(port);
  start_watch.watch(profile);
  // check() worked on copies, so the arguments and the working directory have to be set here for
  // the direct run.
  options.args = {"use_imu"};
  options.working_directory = dir_;
  ChildProcess bridge(built_program("Bridge/src/bridge"), options);
  EXPECT_EQ(bridge.wait_exit(20s), 1);
  // The process has ended by now, so the line is either in its output or will not come; a short
  // limit is enough.
  EXPECT_TRUE(bridge.wait_for_line("Cannot open serial port by name: shm/" + port_name, 1s));
  unlink(port.c_str());
  EXPECT_EQ(start_watch.opened(), (std::set<std::string>{port, profile}));
}

}  // namespace
