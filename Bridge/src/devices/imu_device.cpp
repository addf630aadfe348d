/*
 * Reads frames from a serial line and answers a request, whatever it says, with the newest frame
 * as a JSON document. init() opens and sets up the line; sendrecv() then reads it under
 * line_mutex_, closes it when it is lost and tries to open it again in later calls. An exchange
 * without a frame gives an empty string when the line is closed, and a document with status
 * "Error" when the line is open but nothing decoded. The static checks judge a configuration entry
 * without making a device, by the same number rules as init().
 */
#include "devices/imu_device.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "devices/serial_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace {

constexpr int kReadAttempts = 5;

// The entry's whole-number members, read by one rule for the check, start-up and init.
struct WholeNumberMember {
  const char* key;
  WholeNumberRule rule;
};
// The upper limit is that of int, so the casts to int in init() and check_entry() lose nothing.
constexpr WholeNumberMember kBaudRate{"baud_rate", {"a baud rate", 1, std::numeric_limits<int>::max()}};
constexpr WholeNumberMember kSleep{"sleep_microseconds",
                                   {"a pause in microseconds", 0, std::numeric_limits<int>::max()}};
constexpr WholeNumberMember kWholeNumberMembers[] = {kBaudRate, kSleep};

// An absent member reads as 0.
WholeNumberReading read_member(const Json::Value& entry, const WholeNumberMember& member) {
  // An absent member skips its rule: a missing baud rate reads as 0 although the rule starts at 1.
  // check_entry() therefore reports the missing member itself.
  if (!entry.isMember(member.key)) return WholeNumberReading{0, false, ""};
  return read_whole_number(entry[member.key], member.rule);
}

// A signal does not cut the pause short; any other failure does.
void pause_microseconds(int32_t microseconds) {
  if (microseconds <= 0) return;
  // nanosleep wants less than a whole second in the nanosecond part: 1500000 microseconds become 1
  // s and 500000000 ns. An interrupted call writes what is left back into `remaining`, so the loop
  // does not start the pause over.
  timespec remaining{microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// After a failure the packet is all zero and only "temperature" changes kind.
std::string reply_document(bool decoded, const imu_packet_91& p) {
  Json::Value doc(Json::objectValue);
  doc["status"] = decoded ? "OK" : "Error";
  doc["frame_type"] = "HI91";
  doc["temperature"] = decoded ? Json::Value(static_cast<int>(p.temperature)) : Json::Value(0.0);
  doc["system_time_ms"] = Json::Value(static_cast<Json::UInt>(p.system_time_ms));
// The list macro applies this one to its members, and the name becomes the JSON key, so a change
// to the list changes the reply too.
#define IMU_REPLY_MEMBER(name, value) doc[#name] = static_cast<double>(value);
  IMU_PACKET_91_REALS(IMU_REPLY_MEMBER, p)
#undef IMU_REPLY_MEMBER
  return Json::write_compact(doc);
}

}  // namespace

// Takes no lock, so no thread may still be in sendrecv().
IMUInstance::~IMUInstance() {
  if (serial_fd_ >= 0) {
    serial_port_close(serial_fd_);
    serial_fd_ = -1;
  }
}

bool IMUInstance::init(const Json::Value& entry) {
  port_ = Json::get_string(entry, "serial_port", "");
  const WholeNumberReading baud_rate = read_member(entry, kBaudRate);
  const WholeNumberReading sleep = read_member(entry, kSleep);
  for (const WholeNumberReading* reading : {&baud_rate, &sleep}) {
    if (!reading->value) {
      log_event(LOG_ERR, name_.c_str(), "Device %s: %s\n", printable_text(name_).c_str(), reading->why.c_str());
      return false;
    }
  }
  baud_rate_ = static_cast<int>(*baud_rate.value);
  sleep_microseconds_ = static_cast<int32_t>(*sleep.value);
  const bool optional = entry.get("optional", false).asBool();

  serial_fd_ = serial_port_open(port_.c_str());
  if (serial_fd_ < 0) {
    if (!optional) return false;
    // Without a line the settings are not tried here, so an unsupported rate has to be refused
    // now; otherwise each later reopening would fail quietly.
    if (!serial_port_baud_supported(baud_rate_)) {
      log_event(LOG_ERR, name_.c_str(), "port baud input error!\r\n");
      log_event(LOG_ERR, name_.c_str(), "Cannot open serial port by name: %s\n", printable_text(port_).c_str());
      return false;
    }
    log_event(LOG_WARNING, name_.c_str(),
              "Device %s is optional: it starts without its serial line %s and opens it when it appears\n",
              printable_text(name_).c_str(), printable_text(port_).c_str());
    // Due at once, so the first exchange already tries to open the line.
    next_open_ = std::chrono::steady_clock::now();
    return true;
  }
  // The settings drop what came in before them.
  previous_read_at_ = get_current_timestamp();
  // This failure refuses an optional device too. The descriptor stays in serial_fd_, and the
  // destructor closes it.
  if (!set_up_line(serial_fd_)) {
    log_event(LOG_ERR, name_.c_str(), "Cannot open serial port by name: %s\n", printable_text(port_).c_str());
    return false;
  }
  return true;
}

bool IMUInstance::set_up_line(int fd) const {
  // Reads must not wait even if something later sets the line to wait for bytes.
  return serial_port_configure(fd, baud_rate_) >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

// Called with line_mutex_ held and the line closed; true once serial_fd_ holds a line that is set
// up.
bool IMUInstance::reopen_when_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_open_) return false;
  // Moved on before the attempt, so that a failed one waits out the period as well.
  next_open_ = now + kReopenPeriod;
  const int fd = serial_port_try_open(port_.c_str());
  if (fd < 0) return false;
  previous_read_at_ = get_current_timestamp();
  // Quietly, once a second: what is not a terminal stays a closed line.
  if (!isatty(fd) || !set_up_line(fd)) {
    serial_port_close(fd);
    return false;
  }
  // Assigned only after the set-up succeeded: sendrecv() takes a non-negative descriptor as ready
  // to read.
  serial_fd_ = fd;
  // Nothing of a frame half read on the old line belongs to the new one.
  reader_.restart();
  log_event(LOG_NOTICE, name_.c_str(), "Serial line %s of device %s is open\n", printable_text(port_).c_str(),
            printable_text(name_).c_str());
  return true;
}

// `error` is an errno value, or 0 for a hang-up. The line must be open, and the caller holds
// line_mutex_.
void IMUInstance::close_line(int error) {
  serial_port_close(serial_fd_);
  serial_fd_ = -1;
  next_open_ = std::chrono::steady_clock::now() + kReopenPeriod;
  // Closed at once, so that a replugged adapter gets its old name back.
  log_event(LOG_ERR, name_.c_str(),
            "Serial line %s of device %s %s%s; it is opened again about once a second until it is back\n",
            printable_text(port_).c_str(), printable_text(name_).c_str(), error == 0 ? "hung up" : "failed: ",
            error == 0 ? "" : std::strerror(error));
}

void IMUInstance::report_line() {
  // A closed descriptor is what counts as hung up, so after a loss close_line() has to run before
  // this.
  health_.line_read(reader_.line().bytes, reader_.line().bad_frames, serial_fd_ < 0);
}

// Ends an exchange that has no line. The message is logged only when failed() asks for it; the
// repeats go into the summary line. The empty string tells the caller that the exchange failed.
std::string IMUInstance::failed_exchange() {
  report_line();
  if (failures_.failed(FailureKind::SerialLineClosed)) {
    log_event(LOG_ERR, name_.c_str(), "Serial line closed: no exchange with device %s until %s is back\n",
              printable_text(name_).c_str(), printable_text(port_).c_str());
  }
  return std::string();
}

void IMUInstance::check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems) {
  const std::string port_member = member + "/serial_port";
  if (!entry.isMember("serial_port")) {
    problems.missing(port_member);
  } else if (!entry["serial_port"].isString()) {
    problems.wrong_type(port_member);
  } else if (entry["serial_port"].asString().empty()) {
    problems.wrong_value(port_member, "empty");
  } else if (const std::string why = serial_port_name_problem(entry["serial_port"].asString()); !why.empty()) {
    problems.wrong_value(port_member, why);
  }

  const std::string baud_member = member + "/" + kBaudRate.key;
  if (!entry.isMember(kBaudRate.key)) {
    // A value that breaks the number rule has no reading here and is left to check_whole_numbers()
    // below, so it is reported once.
    problems.missing(baud_member);
  } else if (const auto baud_rate = read_member(entry, kBaudRate).value;
             baud_rate && !serial_port_baud_supported(static_cast<int>(*baud_rate))) {
    problems.wrong_value(baud_member, std::to_string(*baud_rate) + " is not a supported baud rate (supported: " +
                                          serial_port_supported_baud_rates() + ")");
  }
  check_whole_numbers(entry, member, problems);

  if (entry.isMember("optional") && !entry["optional"].isBool()) problems.wrong_type(member + "/optional");
}

void IMUInstance::check_whole_numbers(const Json::Value& entry, const std::string& member,
                                      ConfigProblems& problems) {
  for (const WholeNumberMember& number : kWholeNumberMembers) {
    // Absent members are passed over: the pause may be left out, and check_entry() reports a
    // missing baud rate.
    if (entry.isMember(number.key)) read_whole_number(entry[number.key], number.rule, member + "/" + number.key, problems);
  }
}

void IMUInstance::check_line(const Json::Value& entry, const std::string& member, bool created,
                             ConfigProblems& problems) {
  const Json::Value& port = entry["serial_port"];
  // get() returns a temporary, which this const reference keeps alive to the end of the function.
  const Json::Value& optional = entry.get("optional", false);
  // Entries with an unusable port name are left to check_entry(), which reports them. A missing
  // member reads as null and so is no string.
  if (!port.isString() || port.asString().empty() || !serial_port_name_problem(port.asString()).empty()) return;
  if (!optional.isBool()) return;
  const SerialLineProblem line = serial_port_line_problem(port.asString(), created);
  // An optional device starts without a line it cannot open, never on one that is no terminal.
  if (line.why.empty() || (line.cannot_open && optional.asBool())) return;
  const std::string port_member = member + "/serial_port";
  if (!created) {
    problems.warning(port_member, line.why + ": a use_imu run would refuse it; a run without the IMU does not open it");
  } else if (line.cannot_open) {
    problems.wrong_value(port_member, line.why + ": start-up refuses an IMU whose line it cannot open; give the "
                                                 "IMU's line, or \"optional\": true to start without it");
  } else {
    problems.wrong_value(port_member, line.why + ": start-up refuses an IMU whose line is not a terminal; give the "
                                                 "IMU's serial line");
  }
}

// The lock is held for the whole exchange, pauses included, so callers on other threads wait their
// turn and do not share a half-read frame.
std::string IMUInstance::sendrecv(const std::string&, UDPProtocol) {
  std::lock_guard<std::mutex> lock(line_mutex_);
  health_.exchange_started();
  const DeviceHealth::Clock::time_point began = DeviceHealth::Clock::now();
  if (serial_fd_ < 0 && !reopen_when_due()) return failed_exchange();
  imu_packet_91 newest{};
  bool decoded = false;
  // Each read without a frame is followed by a pause, the last one too: with a pause of 2000
  // microseconds, a silent line costs about 10 ms.
  for (int attempt = 0; attempt < kReadAttempts && !decoded; ++attempt) {
    const std::int64_t read_at = get_current_timestamp();
    const ImuFrameReader::Outcome read = reader_.read_newest(serial_fd_, &newest);
    decoded = read.decoded;
    // The frame is stored with the time taken before the previous read, not this one. With reads
    // at 100 ms and 110 ms, a frame found by the second is stored with 100 ms. The update below
    // therefore has to follow the store.
    if (decoded) newest_frame_.store(newest, previous_read_at_);
    previous_read_at_ = read_at;
    if (read.lost) {
      close_line(read.error);
      // A frame that came in before the line went is still good.
      if (!decoded) return failed_exchange();
      // The line is already closed here, so report_line() below shows it as hung up while the good
      // frame is still returned.
      break;
    }
    if (!decoded) pause_microseconds(sleep_microseconds_);
  }
  report_line();
  // A round without a frame leaves the latency and the newest frame's time as they were.
  if (decoded) health_.frame_read(began, DeviceHealth::Clock::now());
  return reply_document(decoded, newest);
}
