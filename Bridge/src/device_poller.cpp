/*
 * Polls many devices from one thread by sending without waiting and then sleeping until a reply, a
 * deadline, the next round or a wake-up. Each turn of run() starts a round if one is due, ends the
 * exchanges whose time is up, and waits for the nearest deadline. An exchange goes from start() to
 * read(), and through finish() if it failed; either end may start the next one for a round that
 * came meanwhile. The state has no lock because run() alone changes it once the devices are added;
 * wake() only writes to the event descriptor.
 */
#include "device_poller.h"

#include "poll_schedule.h"
#include "udp_device.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

// The keys of the wake-up and of the timer among the devices' indexes.
constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTimerKey = kWakeKey - 1;
// Bounds one wait, not the number of devices: further ready sockets stay queued for the next wait.
constexpr int kMaxEvents = 64;

// A time already past gives zero, which makes the wait return at once; a negative timeout would be
// refused. 1.5 s left gives {1, 500000000}.
timespec relative_timeout(DevicePoller::Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - DevicePoller::Clock::now()).count();
  if (left <= 0) return {0, 0};
  return {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

// Used as an absolute CLOCK_MONOTONIC time, so it relies on steady_clock counting from the same
// epoch, as it does on Linux.
timespec since_epoch(DevicePoller::Clock::time_point at) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

bool watch_for_reading(int epoll, int descriptor, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

// Reading resets the counter. Left unread, it would stay readable and end every later wait at
// once.
void drain_counter(int descriptor) {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t drained = ::read(descriptor, &count, sizeof count);
}

}  // namespace

DevicePoller::DevicePoller() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ < 0 || wake_event_ < 0 || timer_ < 0 || !watch_for_reading(epoll_, wake_event_, kWakeKey) ||
      !watch_for_reading(epoll_, timer_, kTimerKey)) {
    printf("Failed to create the device poller: %s. Polls go through the request threads.\n", strerror(errno));
    if (epoll_ >= 0) close(epoll_);
    // From here on -1 means there is no event queue: add() then leaves every device to be handed
    // over, and wait_until() merely sleeps.
    epoll_ = -1;
  }
}

DevicePoller::~DevicePoller() {
  if (epoll_ >= 0) close(epoll_);
  if (wake_event_ >= 0) close(wake_event_);
  if (timer_ >= 0) close(timer_);
}

// Keeps pointers to the device and its health, so the device must outlive the poller's use of it.
void DevicePoller::add(DeviceInstance& device, UDPProtocol protocol, std::string request) {
  Polled polled;
  polled.request = std::move(request);
  polled.health = &device.health();
  // Only a UDP device's client can be driven from here; others exchange on a thread.
  auto* udp_device = dynamic_cast<UDPSendRecvDeviceInstance*>(&device);
  orvek::udp::ClientImpl* client = udp_device ? udp_device->client(protocol) : nullptr;
  if (epoll_ >= 0 && client != nullptr && !polled.request.empty()) {
    polled.device = udp_device;
    polled.exchange = std::make_unique<orvek::udp::PendingExchange>(*client);
  }
  polled_.push_back(std::move(polled));
}

void DevicePoller::wake() {
  if (wake_event_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the poller.
  [[maybe_unused]] const ssize_t written = write(wake_event_, &one, sizeof one);
}

void DevicePoller::run(std::chrono::microseconds period, const std::atomic<bool>& stop, Handler& handler) {
  handler_ = &handler;
  stopping_ = false;
  PollSchedule schedule(period, Clock::now());
  for (;;) {
    heartbeat_->busy();
    stopping_ = stopping_ || stop;
    const Clock::time_point now = Clock::now();
    if (!stopping_ && now >= schedule.due()) {
      round();
      schedule.advance(now, Clock::now());
    }
    expire_due(Clock::now());
    if (stopping_ && !in_flight()) return;
    // While stopping no round is due, so only the deadlines of the remaining exchanges bound the
    // wait.
    Clock::time_point until = stopping_ ? Clock::time_point::max() : schedule.due();
    if (!deadlines_.empty()) until = std::min(until, deadlines_.front().first);
    wait_until(until);
  }
}

void DevicePoller::round() {
  for (size_t index = 0; index < polled_.size(); ++index) {
    Polled& polled = polled_[index];
    polled.health->poll_asked();
    if (polled.device == nullptr) {
      handler_->hand_over(index);
    } else if (polled.exchange->waiting()) {
      // A flag, not a count, so missed rounds merge into one. With a 10 ms period and a reply
      // after 25 ms, the rounds at 10 and 20 both set it, and a single new poll leaves at 25.
      polled.due = true;
    } else {
      start(index);
    }
  }
}

void DevicePoller::start(size_t index) {
  Polled& polled = polled_[index];
  // Cleared before anything can fail: finish() after a failed send would otherwise see it set and
  // call start() again.
  polled.due = false;
  if (!polled.exchange->claim()) {
    handler_->hand_over(index);
    return;
  }
  polled.device->record_request(polled.request);
  if (!polled.exchange->send(polled.request.data(), polled.request.size())) {
    finish(index, -1);
    return;
  }
  // A reply that arrives before the socket is registered is not lost, since epoll reports a socket
  // that is already readable when added.
  watch(index);
  deadlines_.emplace_back(polled.exchange->deadline(), index);
}

void DevicePoller::watch(size_t index) {
  Polled& polled = polled_[index];
  const std::uint64_t generation = polled.exchange->socket_generation();
  if (polled.watched && polled.watched_generation == generation) return;
  // A socket the client left behind was closed, which took it out of the event queue;
  // its successor may have the same descriptor number.
  epoll_event event{};
  // Edge-triggered because request threads use the same socket: read() ignores their replies, and
  // a level-triggered event would keep ending the wait until they were taken.
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = index;
  const int socket = polled.exchange->socket();
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
    epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event);
  }
  // A socket that cannot be watched is still read at its deadline.
  polled.watched = true;
  polled.watched_generation = generation;
}

void DevicePoller::read(size_t index) {
  Polled& polled = polled_[index];
  // Readiness of a socket whose exchange has ended belongs to a request thread's exchange.
  if (!polled.exchange->waiting()) return;
  char reply[DeviceInstance::kReplyCapacity];
  // No value means the exchange goes on waiting; a count below 1 ends it as failed.
  if (const std::optional<std::int32_t> received = polled.exchange->take_reply(reply, sizeof reply)) {
    const int count = *received;
    if (count >= 1) {
      std::string text(reply, static_cast<size_t>(count));
      polled.device->record_reply(text);
      // Must precede start(), which begins another exchange on the same object with its own
      // sending time.
      polled.health->replied(polled.exchange->sent(), Clock::now());
      handler_->take_reply(index, text);
      if (polled.due && !stopping_) start(index);
    } else {
      finish(index, count);
    }
  }
}

void DevicePoller::expire_due(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    // A copy, since the entry is removed next and read() may append to the queue.
    const auto [deadline, index] = deadlines_.front();
    deadlines_.pop_front();
    Polled& polled = polled_[index];
    // Comparing deadlines tells an old entry from a newer exchange of the same device. With a 100
    // ms time-out, a poll sent at 0 and answered, then one sent at 10, leaves the entry for 100
    // stale: the exchange now ends at 110.
    if (!polled.exchange->waiting() || polled.exchange->deadline() != deadline) continue;
    // A reply that came in time but was not yet seen still answers; the exchange it
    // may have started at once for a due round has a deadline of its own.
    read(index);
    if (!polled.exchange->waiting() || polled.exchange->deadline() != deadline) continue;
    // Ends the exchange before finish(), which may claim the client again at once for a due round.
    polled.exchange->expire();
    finish(index, -1);
  }
}

void DevicePoller::finish(size_t index, int received) {
  Polled& polled = polled_[index];
  polled.device->report_no_response(polled.request, received);
  handler_->take_reply(index, std::string());
  if (polled.due && !stopping_) start(index);
}

void DevicePoller::wait_until(Clock::time_point until) {
  if (epoll_ < 0) {
    if (until == Clock::time_point::max()) return;
    const timespec at = since_epoch(until);
    // The end is absolute, so a sleep resumed after a signal still ends on time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return;
  }
  epoll_event events[kMaxEvents];
  const int ready = wait_for_events(events, until);
  // A failed or interrupted wait gives -1 and handles nothing; run() then works out the next
  // deadline afresh.
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      drain_counter(wake_event_);
    } else if (key == kTimerKey) {
      drain_counter(timer_);
    } else if (key < polled_.size()) {
      read(static_cast<size_t>(key));
    }
  }
}

int DevicePoller::wait_for_events(epoll_event* events, Clock::time_point until) {
  const bool forever = until == Clock::time_point::max();
  if (!without_pwait2_) {
    const timespec timeout = relative_timeout(until);
    const int ready = epoll_pwait2(epoll_, events, kMaxEvents, forever ? nullptr : &timeout, nullptr);
    if (ready >= 0 || errno != ENOSYS) return ready;
    // Kernels before 5.11: the same wait to the nanosecond, through the timer.
    without_pwait2_ = true;
  }
  // All zero, with no deadline, disarms the timer.
  itimerspec at{};
  // An absolute time that has already passed makes the timer fire at once, so the endless
  // epoll_wait below still returns.
  if (!forever) at.it_value = since_epoch(until);
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return -1;
  return epoll_wait(epoll_, events, kMaxEvents, -1);
}

// Devices without an exchange are skipped, so run() does not wait for polls it handed over.
bool DevicePoller::in_flight() const {
  return std::any_of(polled_.begin(), polled_.end(),
                     [](const Polled& p) { return p.exchange && p.exchange->waiting(); });
}
