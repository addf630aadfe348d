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
constexpr int kMaxEvents = 64;
// How long a device whose client has no socket waits before its poll is tried again.
constexpr std::chrono::milliseconds kNoSocketPause{10};

timespec relative_timeout(DevicePoller::Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - DevicePoller::Clock::now()).count();
  if (left <= 0) return {0, 0};
  return {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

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
    epoll_ = -1;
  }
}

DevicePoller::~DevicePoller() {
  if (epoll_ >= 0) close(epoll_);
  if (wake_event_ >= 0) close(wake_event_);
  if (timer_ >= 0) close(timer_);
}

void DevicePoller::add(DeviceInstance& device, UDPProtocol protocol, std::string request) {
  Polled& polled = polled_.emplace_back();
  polled.request = std::move(request);
  polled.protocol = protocol;
  // Only a UDP device's client can be driven from here; others exchange on a thread.
  auto* udp_device = dynamic_cast<UDPSendRecvDeviceInstance*>(&device);
  orvek::udp::ClientImpl* client = udp_device ? udp_device->client(protocol) : nullptr;
  if (epoll_ >= 0 && client != nullptr && !polled.request.empty()) {
    polled.device = udp_device;
    polled.exchange = std::make_unique<orvek::udp::PendingExchange>(*client);
  }
}

void DevicePoller::wake() {
  if (wake_event_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the poller.
  [[maybe_unused]] const ssize_t written = write(wake_event_, &one, sizeof one);
}

void DevicePoller::poll_served(size_t index) {
  if (continuous_ && index < polled_.size() && polled_[index].in_hand.exchange(false)) wake();
}

void DevicePoller::run(std::chrono::microseconds period, const std::atomic<bool>& stop, Handler& handler) {
  handler_ = &handler;
  stopping_ = false;
  continuous_ = period < std::chrono::microseconds(1);
  PollSchedule schedule(period, Clock::now());
  bool first_round = true;
  for (;;) {
    stopping_ = stopping_ || stop;
    const Clock::time_point now = Clock::now();
    if (!stopping_ && (continuous_ ? first_round : now >= schedule.due())) {
      round();
      schedule.advance(now, Clock::now());
      first_round = false;
    } else if (!stopping_ && continuous_) {
      poll_served_devices();
    }
    expire_due(Clock::now());
    retry_due(Clock::now());
    if (stopping_ && !in_flight()) return;
    Clock::time_point until = stopping_ || continuous_ ? Clock::time_point::max() : schedule.due();
    if (!deadlines_.empty()) until = std::min(until, deadlines_.front().first);
    if (retries_ > 0 && !stopping_) {
      for (const Polled& polled : polled_) {
        if (polled.retry_at) until = std::min(until, *polled.retry_at);
      }
    }
    wait_until(until);
  }
}

void DevicePoller::poll_served_devices() {
  // Handed over again once served, the way a UDP device is asked again once answered.
  for (size_t index = 0; index < polled_.size(); ++index) {
    Polled& polled = polled_[index];
    if (polled.in_hand || polled.retry_at) continue;
    if (polled.device == nullptr) {
      hand_over(index);
    } else if (polled.due && !polled.exchange->waiting()) {
      start(index);
    }
  }
}

void DevicePoller::round() {
  for (size_t index = 0; index < polled_.size(); ++index) {
    Polled& polled = polled_[index];
    if (polled.device == nullptr) {
      hand_over(index);
    } else if (polled.exchange->waiting()) {
      polled.due = true;
    } else {
      start(index);
    }
  }
}

void DevicePoller::hand_over(size_t index) {
  polled_[index].in_hand = true;
  handler_->hand_over(index);
}

void DevicePoller::start(size_t index) {
  Polled& polled = polled_[index];
  polled.due = continuous_;
  if (polled.retry_at) {
    polled.retry_at.reset();
    --retries_;
  }
  if (!polled.exchange->claim()) {
    hand_over(index);
    return;
  }
  const auto refused = polled.exchange->send(polled.request.data(), polled.request.size());
  if (refused) {
    // A device at rest is not asked: that poll is no exchange, and is not reported.
    const bool resting = *refused == orvek::udp::ExchangeResult::Kind::Resting;
    // Asked again when the client lets it, or, without a socket, after a time-out's
    // pause rather than at once.
    polled.due = true;
    polled.retry_at = resting ? polled.exchange->rest_ends() : Clock::now() + kNoSocketPause;
    ++retries_;
    if (!resting) {
      orvek::udp::ExchangeResult result;
      result.kind = *refused;
      finish(index, result);
    }
    return;
  }
  // Recorded once sent: the reply, read on this thread, can only come after it.
  polled.device->record_request(polled.request);
  watch(index);
  deadlines_.emplace_back(polled.exchange->deadline(), index);
}

void DevicePoller::retry_due(Clock::time_point now) {
  if (retries_ == 0 || stopping_) return;
  for (size_t index = 0; index < polled_.size(); ++index) {
    Polled& polled = polled_[index];
    if (polled.retry_at && *polled.retry_at <= now && !polled.exchange->waiting()) start(index);
  }
}

void DevicePoller::watch(size_t index) {
  Polled& polled = polled_[index];
  const std::uint64_t generation = polled.exchange->socket_generation();
  if (polled.watched && polled.watched_generation == generation) return;
  // A socket the client left behind was closed, which took it out of the event queue;
  // its successor may have the same descriptor number.
  epoll_event event{};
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
  if (const std::optional<orvek::udp::ExchangeResult> result = polled.exchange->take_reply(reply, sizeof reply)) {
    take(index, *result, reply);
  }
}

void DevicePoller::take(size_t index, const orvek::udp::ExchangeResult& result, const char* reply) {
  if (result.kind != orvek::udp::ExchangeResult::Kind::Answered || result.size < 1) {
    finish(index, result);
    return;
  }
  Polled& polled = polled_[index];
  DeviceReply answer;
  answer.bytes.assign(reply, static_cast<size_t>(result.size));
  answer.arrival_ns = result.arrival_ns;
  polled.device->record_reply(answer.bytes);
  handler_->take_reply(index, answer);
  if (polled.due && !stopping_) start(index);
}

void DevicePoller::expire_due(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto [deadline, index] = deadlines_.front();
    deadlines_.pop_front();
    Polled& polled = polled_[index];
    if (!polled.exchange->waiting() || polled.exchange->deadline() != deadline) continue;
    // A reply that came in time but was not yet seen still answers; the exchange it
    // may have started at once for a due round has a deadline of its own.
    read(index);
    if (!polled.exchange->waiting() || polled.exchange->deadline() != deadline) continue;
    polled.exchange->expire();
    finish(index, orvek::udp::ExchangeResult{});
  }
}

void DevicePoller::finish(size_t index, const orvek::udp::ExchangeResult& result) {
  Polled& polled = polled_[index];
  polled.device->report_failure(polled.request, polled.protocol, result);
  handler_->take_reply(index, DeviceReply{});
  if (polled.due && !stopping_ && !polled.retry_at) start(index);
}

void DevicePoller::wait_until(Clock::time_point until) {
  if (epoll_ < 0) {
    if (until == Clock::time_point::max()) return;
    const timespec at = since_epoch(until);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return;
  }
  epoll_event events[kMaxEvents];
  const int ready = wait_for_events(events, until);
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
  if (!forever) at.it_value = since_epoch(until);
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return -1;
  return epoll_wait(epoll_, events, kMaxEvents, -1);
}

bool DevicePoller::in_flight() const {
  return std::any_of(polled_.begin(), polled_.end(),
                     [](const Polled& p) { return p.exchange && p.exchange->waiting(); });
}
