/*
 * Keeps one device's counters and times in separate relaxed atomics and copies them out for the
 * status. Time-outs, bad replies and requests that found no socket also pass through failed(),
 * which holds the start of the current run of failures until answered() clears it. replied() has
 * to come before answered(), which takes its time from the reply stored there. Since no lock ties
 * the members together, reading() can show counters taken at slightly different moments, such as
 * an exchange whose end is not counted yet.
 */
#include "devices/device_health.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, kRelaxed); }

DeviceHealth::Clock::rep now_ticks() { return DeviceHealth::Clock::now().time_since_epoch().count(); }

// Turns the stored 0 back into "no such time", so a reader cannot mistake it for the clock's
// epoch.
std::optional<DeviceHealth::Clock::time_point> time_of(const std::atomic<DeviceHealth::Clock::rep>& ticks) {
  const DeviceHealth::Clock::rep value = ticks.load(kRelaxed);
  if (value == 0) return std::nullopt;
  return DeviceHealth::Clock::time_point(DeviceHealth::Clock::duration(value));
}

}  // namespace

void DeviceHealth::exchange_started() { count(exchanges_); }

void DeviceHealth::replied(Clock::time_point sent, Clock::time_point arrived) {
  latency_.add(std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - sent));
  last_reply_.store(arrived.time_since_epoch().count(), kRelaxed);
}

void DeviceHealth::answered() {
  count(answers_);
  last_answer_.store(last_reply_.load(kRelaxed), kRelaxed);
  // Loading first spares a healthy device the write on each good answer.
  if (failing_since_.load(kRelaxed) != 0) failing_since_.store(0, kRelaxed);
}

void DeviceHealth::bad_reply() {
  count(bad_replies_);
  failed();
}

void DeviceHealth::timed_out() {
  count(timeouts_);
  failed();
}

void DeviceHealth::failed() {
  // Only the first failure of a run reads the clock.
  if (failing_since_.load(kRelaxed) == 0) failing_since_.store(now_ticks(), kRelaxed);
}

void DeviceHealth::request_received() { count(requests_); }

void DeviceHealth::request_replaced() { count(replaced_); }

void DeviceHealth::request_not_sent(NotSent why) {
  count(not_sent_);
  // Resting and Stopping are choices of the bridge, so they start no run of failures. One Resting
  // and one NoSocket give not_sent 2 and no_socket 1.
  if (why != NotSent::NoSocket) return;
  count(no_socket_);
  failed();
}

void DeviceHealth::request_refused() { count(refused_); }

void DeviceHealth::extra_datagram() { count(extra_datagrams_); }

void DeviceHealth::poll_asked() { count(polls_asked_); }

void DeviceHealth::poll_published() { count(polls_published_); }

void DeviceHealth::line_read(std::uint64_t bytes, std::uint64_t bad_frames, bool hung_up) {
  // Stored, not added: the caller passes running totals, and adding them would count the same
  // bytes again.
  line_bytes_.store(bytes, kRelaxed);
  bad_frames_.store(bad_frames, kRelaxed);
  line_hung_up_.store(hung_up, kRelaxed);
}

void DeviceHealth::frame_read(Clock::time_point began, Clock::time_point read) {
  // Sets the latency and the reply time but counts no answer; that stays with answered().
  replied(began, read);
  newest_frame_.store(read.time_since_epoch().count(), kRelaxed);
}

DeviceHealth::Reading DeviceHealth::reading() const {
  Reading r;
  r.exchanges = exchanges_.load(kRelaxed);
  r.answers = answers_.load(kRelaxed);
  r.timeouts = timeouts_.load(kRelaxed);
  r.bad_replies = bad_replies_.load(kRelaxed);
  r.replaced = replaced_.load(kRelaxed);
  r.requests = requests_.load(kRelaxed);
  r.not_sent = not_sent_.load(kRelaxed);
  r.no_socket = no_socket_.load(kRelaxed);
  r.refused = refused_.load(kRelaxed);
  r.extra_datagrams = extra_datagrams_.load(kRelaxed);
  r.polls_asked = polls_asked_.load(kRelaxed);
  r.polls_published = polls_published_.load(kRelaxed);
  r.line_bytes = line_bytes_.load(kRelaxed);
  r.bad_frames = bad_frames_.load(kRelaxed);
  r.line_hung_up = line_hung_up_.load(kRelaxed);
  r.latency = latency_.counts();
  r.last_answer = time_of(last_answer_);
  r.failing_since = time_of(failing_since_);
  r.newest_frame = time_of(newest_frame_);
  return r;
}
