/*
 * Turns running counters into one status message, with figures for the last period, figures since
 * the start, and a judged level. The constructor fixes the order of the devices and the start;
 * make() copies the fixed part, adds the recorder, worker and device figures, and takes the worst
 * device level as the bridge's. The previous readings and the start of the period are kept between
 * calls, so each make() closes one period and opens the next, and calls must not overlap.
 */
#include "app/status_report.h"

#include "app/health_rules.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace {

using Seconds = std::chrono::duration<double>;
using Reading = DeviceHealth::Reading;

// A counter that went back gives 0; the plain unsigned difference would wrap to a huge number.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

// 45 polls in 0.5 s give 90 a second; an empty or negative span gives 0 instead of a division by
// zero.
float per_second(std::uint64_t count, Seconds span) {
  return span.count() > 0 ? static_cast<float>(static_cast<double>(count) / span.count()) : 0.0f;
}

float milliseconds(std::chrono::nanoseconds value) {
  return std::chrono::duration<float, std::milli>(value).count();
}

// Subtracted bucket by bucket, so that a quantile of the result describes the answers between the
// two readings and not those of the whole run.
LatencyHistogram::Counts latency_since(const Reading& now, const Reading& before) {
  LatencyHistogram::Counts counts;
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = since(now.latency[i], before.latency[i]);
  return counts;
}

// What the device did between two readings, `span` apart.
Talvex::DeviceActivity activity(const Reading& now, const Reading& before, Seconds span) {
  Talvex::DeviceActivity a;
  a.exchanges = since(now.exchanges, before.exchanges);
  a.answers = since(now.answers, before.answers);
  a.timeouts = since(now.timeouts, before.timeouts);
  a.bad_replies = since(now.bad_replies, before.bad_replies);
  a.replaced = since(now.replaced, before.replaced);
  a.requests = since(now.requests, before.requests);
  a.not_sent = since(now.not_sent, before.not_sent);
  a.refused = since(now.refused, before.refused);
  a.extra_datagrams = since(now.extra_datagrams, before.extra_datagrams);
  a.polls_asked = since(now.polls_asked, before.polls_asked);
  a.polls_published = since(now.polls_published, before.polls_published);
  a.asked_hz = per_second(a.polls_asked, span);
  a.published_hz = per_second(a.polls_published, span);
  const LatencyHistogram::Counts latency = latency_since(now, before);
  a.latency_median_ms = milliseconds(LatencyHistogram::quantile(latency, 0.5));
  a.latency_p99_ms = milliseconds(LatencyHistogram::quantile(latency, 0.99));
  a.bad_frames = since(now.bad_frames, before.bad_frames);
  return a;
}

std::string address_of(const Json::Value& entry) {
  for (const char* key : {"ip", "serial_port"}) {
    // The type is tested first, because jsoncpp does not allow a lookup by key in a value such as
    // a number or a text.
    if (entry.isObject() && entry[key].isString()) return entry[key].asString();
  }
  return "";
}

}  // namespace

StatusReport::StatusReport(Talvex::BridgeStatus about,
                           const std::unordered_map<std::string, std::shared_ptr<DeviceInstance>>& devices,
                           const Json::Value& device_section, std::shared_ptr<MessageRecorder> recorder,
                           Clock::time_point start, std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests,
                           std::vector<std::shared_ptr<const CycleCounts>> cycle_counts)
    : about_(std::move(about)),
      recorder_(std::move(recorder)),
      unknown_requests_(std::move(unknown_requests)),
      cycle_counts_(std::move(cycle_counts)),
      start_(start),
      period_start_(start) {
  for (const auto& [name, device] : devices) {
    // The empty reading makes the first difference equal to the full counts. A device without an
    // entry in the section gets an empty address.
    devices_.push_back({device, address_of(device_section.isObject() ? device_section[name] : Json::Value()), {}});
  }
  // The map has no fixed order; sorted by name, the devices keep the same place in every status.
  std::sort(devices_.begin(), devices_.end(),
            [](const Device& a, const Device& b) { return a.device->name() < b.device->name(); });
}

Talvex::BridgeStatus StatusReport::make(const char* state, Clock::time_point now, std::uint64_t now_wall_ns) {
  Talvex::BridgeStatus status = about_;
  status.timestamp = now_wall_ns;
  status.uptime_ms = static_cast<std::uint64_t>(
      std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()));
  status.state = state;
  add_recorder(status);
  // Relaxed is enough: each counter stands for itself and guards no other data. Without a counter
  // the figure is 0.
  const std::uint64_t unknown = unknown_requests_ ? unknown_requests_->load(std::memory_order_relaxed) : 0;
  status.unknown_requests_since_start = unknown;
  status.unknown_requests_last_period = since(unknown, unknown_before_);
  unknown_before_ = unknown;
  // These are the totals as they stand, not differences over the period. Each is loaded by itself,
  // so the figures of one worker can be a moment apart.
  for (const auto& counts : cycle_counts_) {
    Talvex::WorkerCycles& cycles = status.robot_cycles.emplace_back();
    cycles.worker = counts->worker;
    cycles.topic = counts->topic;
    cycles.cycles_complete = counts->complete.load(std::memory_order_relaxed);
    cycles.cycles_incomplete = counts->incomplete.load(std::memory_order_relaxed);
    cycles.set_points_replaced = counts->replaced.load(std::memory_order_relaxed);
    cycles.late_replies = counts->late.load(std::memory_order_relaxed);
    cycles.commands_refused = counts->refused.load(std::memory_order_relaxed);
    cycles.watchdog_trips = counts->watchdog_trips.load(std::memory_order_relaxed);
    cycles.watchdog_tripped = counts->watchdog_tripped.load(std::memory_order_relaxed);
  }

  // Taken once, so every device is judged over the same span; the first period begins at the start
  // of the run.
  const Seconds period = now - period_start_;
  status.level = "OK";
  for (Device& device : devices_) {
    status.devices.push_back(device_status(device, now, now_wall_ns, period));
    // OK, WARN and STALE in turn end as STALE. The returned pointer may lead into status.level
    // itself, which a string assignment allows.
    status.level = health_rules::worse(status.level.c_str(), status.devices.back().level.c_str());
  }
  period_start_ = now;
  return status;
}

Talvex::DeviceStatus StatusReport::device_status(Device& d, Clock::time_point now, std::uint64_t now_wall_ns,
                                                 Seconds period) {
  // Read once and used for the figures, the verdict and the next period's base. With a second
  // reading, counts that arrived in between could be missed or told twice.
  const Reading reading = d.device->health().reading();
  Talvex::DeviceStatus s;
  s.name = d.device->name();
  s.type = d.device->type();
  s.address = d.address;
  s.last_period = activity(reading, d.previous, period);
  // Against an empty reading the difference is the total: with 1200 exchanges now and 1150 before,
  // last_period shows 50 and this shows 1200.
  s.since_start = activity(reading, Reading{}, now - start_);

  health_rules::Facts facts;
  facts.on_serial_line = s.type == "IMU";
  facts.period = period;
  facts.exchanges = s.last_period.exchanges;
  facts.answers = s.last_period.answers;
  // An exchange that found no socket fails the device like one that timed out.
  facts.timeouts = s.last_period.timeouts + since(reading.no_socket, d.previous.no_socket);
  facts.bad_replies = s.last_period.bad_replies;
  facts.polls_asked = s.last_period.polls_asked;
  facts.polls_published = s.last_period.polls_published;
  facts.line_bytes = since(reading.line_bytes, d.previous.line_bytes);
  facts.bad_frames = s.last_period.bad_frames;
  // Worked out again in nanoseconds, since the message holds it only as a float in milliseconds.
  facts.latency_p99 = LatencyHistogram::quantile(latency_since(reading, d.previous), 0.99);
  facts.exchanges_ever = reading.exchanges;
  // `now` was taken before the reading, so a failure or a frame may be newer than it; its negative
  // age becomes 0.
  if (reading.failing_since) facts.failing_for = std::max(Seconds(0), Seconds(now - *reading.failing_since));
  if (reading.newest_frame) facts.frame_age = std::max(Seconds(0), Seconds(now - *reading.newest_frame));
  facts.line_hung_up = reading.line_hung_up;
  const health_rules::Verdict verdict = health_rules::judge(facts);
  s.level = verdict.level;
  s.reason = verdict.reason;
  s.connectivity = verdict.connectivity;
  s.line_state = verdict.line_state;

  if (reading.last_answer) {
    // The steady clock has no date, so the answer's age is taken off the wall time: an answer 250
    // ms old is stamped now_wall_ns - 250000000.
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *reading.last_answer).count();
    s.last_answer_time = now_wall_ns - static_cast<std::uint64_t>(std::max<std::int64_t>(0, age));
  }
  // -1 says that there is no age: not a serial line, or no good frame yet.
  s.frame_age_ms = facts.on_serial_line && facts.frame_age
                       ? static_cast<float>(std::chrono::duration<double, std::milli>(*facts.frame_age).count())
                       : -1.0f;
  // Comes last, because the differences above still need the old reading.
  d.previous = reading;
  return s;
}

void StatusReport::add_recorder(Talvex::BridgeStatus& status) {
  const RecorderFigures figures = recorder_figures(recorder_);
  status.recorder_state = figures.state;
  status.recorder_file = figures.file;
  status.recorder_written = static_cast<std::uint64_t>(figures.totals.written);
  status.recorder_lost = static_cast<std::uint64_t>(figures.totals.dropped);
  status.recorder_rolled = static_cast<std::uint64_t>(figures.totals.rolled);
  status.recorder_removed = static_cast<std::uint64_t>(figures.totals.removed);
}

RecorderFigures recorder_figures(const std::shared_ptr<MessageRecorder>& recorder) {
  RecorderFigures figures;
  auto json = std::dynamic_pointer_cast<JsonRecorder>(recorder);
  // No recorder, or one of another kind, leaves the default figures.
  if (!json) return figures;
  figures.totals = json->so_far();
  // A file that never opened and one that failed later both show as "failed".
  figures.state = json->opened() && !figures.totals.failed ? "recording" : "failed";
  figures.file = json->path();
  return figures;
}

std::string text_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty result means that OpenSSL failed; otherwise the text is 64 hex digits.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the closing zero fill `byte`. The padding keeps a leading zero: 10 is written
    // "0a", not "a".
    snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}
