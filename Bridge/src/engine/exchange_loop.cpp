#include "engine/exchange_loop.h"

#include "base/log_event.h"
#include "devices/udp_device.h"
#include "engine/poll_schedule.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

using Kind = orvek::udp::ExchangeResult::Kind;

// The keys of the wake-up and of the timer among the devices' indexes.
constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTimerKey = kWakeKey - 1;
constexpr int kMaxEvents = 64;
// How long a device whose client has no socket waits before its poll is tried again.
constexpr std::chrono::milliseconds kNoSocketPause{10};

timespec relative_timeout(ExchangeLoop::Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - ExchangeLoop::Clock::now()).count();
  if (left <= 0) return {0, 0};
  return {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

timespec since_epoch(ExchangeLoop::Clock::time_point at) {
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

ExchangeLoop::ExchangeLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ < 0 || wake_event_ < 0 || timer_ < 0 || !watch_for_reading(epoll_, wake_event_, kWakeKey) ||
      !watch_for_reading(epoll_, timer_, kTimerKey)) {
    log_event(LOG_ERR, nullptr, "Failed to create the exchange loop: %s\n", strerror(errno));
    if (epoll_ >= 0) close(epoll_);
    epoll_ = -1;
  }
}

ExchangeLoop::~ExchangeLoop() {
  // Claims still queued must not be granted to stations that are gone.
  abandon_claims();
  if (epoll_ >= 0) close(epoll_);
  if (wake_event_ >= 0) close(wake_event_);
  if (timer_ >= 0) close(timer_);
}

bool ExchangeLoop::add(DeviceInstance& device, UDPProtocol protocol) {
  Station& station = stations_.emplace_back();
  station.loop = this;
  station.index = stations_.size() - 1;
  station.protocol = protocol;
  station.health = &device.health();
  auto* udp_device = dynamic_cast<UDPSendRecvDeviceInstance*>(&device);
  orvek::udp::ClientImpl* client = udp_device ? udp_device->client(protocol) : nullptr;
  if (client == nullptr) return false;
  station.device = udp_device;
  station.exchange = std::make_unique<orvek::udp::PendingExchange>(*client, station);
  return true;
}

orvek::udp::ClientImpl* ExchangeLoop::client(size_t index) const {
  const Station& station = stations_[index];
  return station.device ? station.device->client(station.protocol) : nullptr;
}

void ExchangeLoop::poll(size_t index, std::string request) {
  Station& station = stations_[index];
  station.polled = true;
  station.poll_request = std::move(request);
}

void ExchangeLoop::Station::client_granted() {
  loop->post({Event::Kind::Granted, index, exchange->claim_number()});
}

void ExchangeLoop::request_waiting(size_t index) { post({Event::Kind::Request, index, 0}); }

void ExchangeLoop::post(const Event& event) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    first = inbox_.empty();
    inbox_.push_back(event);
  }
  // A loop that has not taken the earlier events yet will see this one with them.
  if (first) wake();
}

void ExchangeLoop::wake() {
  if (wake_event_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] const ssize_t written = write(wake_event_, &one, sizeof one);
}

void ExchangeLoop::poll_served(size_t index) {
  if (continuous_ && index < stations_.size() && stations_[index].in_hand.exchange(false)) wake();
}

void ExchangeLoop::run(std::optional<std::chrono::microseconds> period, const std::atomic<bool>& stop,
                       Handler& handler) {
  handler_ = &handler;
  stopping_ = false;
  scheduled_ = period.has_value();
  continuous_ = scheduled_ && *period < std::chrono::microseconds(1);
  PollSchedule schedule(period.value_or(std::chrono::microseconds(0)), Clock::now());
  bool first_round = true;
  for (;;) {
    stopping_ = stopping_ || stop;
    take_events();
    const Clock::time_point now = Clock::now();
    if (!stopping_ && scheduled_ && (continuous_ ? first_round : now >= schedule.due())) {
      round();
      schedule.advance(now, Clock::now());
      first_round = false;
    } else if (!stopping_ && continuous_) {
      poll_handed_over_devices();
    }
    expire_due(Clock::now());
    retry_due(Clock::now());
    if (stopping_ && !in_flight()) break;
    Clock::time_point until = stopping_ || !scheduled_ || continuous_ ? Clock::time_point::max() : schedule.due();
    if (!deadlines_.empty()) until = std::min(until, deadlines_.front().first);
    if (retries_ > 0 && !stopping_) {
      for (const Station& station : stations_) {
        if (station.retry_at) until = std::min(until, *station.retry_at);
      }
    }
    wait_until(until);
  }
  abandon_claims();
}

void ExchangeLoop::take_events() {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    taken_.swap(inbox_);
  }
  for (const Event& event : taken_) {
    Station& station = stations_[event.index];
    if (station.device == nullptr) continue;
    if (event.kind == Event::Kind::Request) {
      station.request_waiting = true;
    } else if (!station.exchange->granted(event.claim)) {
      continue;
    }
    service(event.index);
  }
  taken_.clear();
}

void ExchangeLoop::round() {
  for (size_t index = 0; index < stations_.size(); ++index) {
    Station& station = stations_[index];
    if (!station.polled) continue;
    station.health->poll_asked();
    if (station.device == nullptr) {
      hand_over(index);
    } else {
      station.poll_due = true;
      service(index);
    }
  }
}

void ExchangeLoop::poll_handed_over_devices() {
  // Handed over again once served, the way a UDP device is asked again once answered.
  for (size_t index = 0; index < stations_.size(); ++index) {
    const Station& station = stations_[index];
    if (station.polled && station.device == nullptr && !station.in_hand) hand_over(index);
  }
}

void ExchangeLoop::hand_over(size_t index) {
  stations_[index].in_hand = true;
  handler_->hand_over(index);
}

void ExchangeLoop::service(size_t index) {
  Station& station = stations_[index];
  orvek::udp::PendingExchange& exchange = *station.exchange;
  if (exchange.waiting()) return;
  const bool request = station.request_waiting && !stopping_;
  const bool poll = !request && station.poll_due && !station.retry_at && !stopping_;
  if (exchange.queued()) {
    if (!request || station.claimed_for_request) return;
    // A poll's claim, which waits behind this very request, makes way for the
    // request's own, which goes first.
    exchange.abandon();
  }
  if (!request && !poll) {
    // A client granted for what is no longer to be done goes to whoever waits next.
    exchange.abandon();
    return;
  }
  // Queued when another exchange holds the client: served again once granted.
  station.claimed_for_request = request;
  if (!exchange.claim(request)) return;
  start(index, request ? Purpose::Request : Purpose::Poll);
}

void ExchangeLoop::start(size_t index, Purpose purpose) {
  Station& station = stations_[index];
  if (purpose == Purpose::Request) {
    station.request_waiting = false;
    std::optional<std::string> bytes = handler_->take_request(index);
    if (!bytes) {
      service(index);
      return;
    }
    station.request = std::move(*bytes);
  } else {
    station.poll_due = continuous_;
  }
  station.purpose = purpose;
  const std::string& bytes = purpose == Purpose::Request ? station.request : station.poll_request;
  if (const std::optional<Kind> refused = station.exchange->send(bytes.data(), bytes.size())) {
    not_sent(index, *refused);
    return;
  }
  // Recorded once sent: the reply, read on this thread, can only come after it.
  station.device->record_request(bytes, station.protocol);
  watch(index);
  deadlines_.emplace_back(station.exchange->deadline(), index);
}

void ExchangeLoop::not_sent(size_t index, Kind why) {
  Station& station = stations_[index];
  if (station.purpose == Purpose::Poll) {
    // Asked again when the client lets it, or, without a socket, after a time-out's
    // pause rather than at once. A poll of a device at rest is no exchange: not reported.
    station.poll_due = true;
    station.retry_at = why == Kind::Resting ? station.exchange->rest_ends() : Clock::now() + kNoSocketPause;
    ++retries_;
    if (why == Kind::Resting) return;
  }
  orvek::udp::ExchangeResult result;
  result.kind = why;
  finish(index, result);
}

void ExchangeLoop::retry_due(Clock::time_point now) {
  if (retries_ == 0) return;
  for (size_t index = 0; index < stations_.size(); ++index) {
    Station& station = stations_[index];
    if (!station.retry_at || *station.retry_at > now) continue;
    station.retry_at.reset();
    --retries_;
    service(index);
  }
}

void ExchangeLoop::watch(size_t index) {
  Station& station = stations_[index];
  const std::uint64_t generation = station.exchange->socket_generation();
  if (station.watched && station.watched_generation == generation) return;
  // A socket the client left behind was closed, which took it out of the event queue;
  // its successor may have the same descriptor number.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = index;
  // Both of the client's sockets: the exchanges take turns on them.
  for (const int socket : {station.exchange->socket(), station.exchange->spare_socket()}) {
    if (socket >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
      epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event);
    }
  }
  // A socket that cannot be watched is still read at its deadline.
  station.watched = true;
  station.watched_generation = generation;
}

void ExchangeLoop::read(size_t index) {
  Station& station = stations_[index];
  // Readiness of a socket whose exchange has ended belongs to another exchange.
  if (!station.exchange->waiting()) return;
  char reply[DeviceInstance::kReplyCapacity];
  const auto record = [&station, &reply](const orvek::udp::ExchangeResult& answer) {
    station.device->record_reply(reply, answer, station.protocol);
  };
  if (const std::optional<orvek::udp::ExchangeResult> result =
          station.exchange->take_reply(reply, sizeof reply, record)) {
    take(index, *result, reply);
  }
}

void ExchangeLoop::take(size_t index, const orvek::udp::ExchangeResult& result, const char* reply) {
  if (result.kind != Kind::Answered || result.size < 1) {
    finish(index, result);
    return;
  }
  Station& station = stations_[index];
  DeviceReply answer;
  answer.bytes.assign(reply, static_cast<size_t>(result.size));
  answer.arrival_ns = result.arrival_ns;
  // Recorded as the device sent it, but not to be published.
  if (result.doubtful) {
    finish(index, result);
    return;
  }
  station.health->replied(result.sent, result.arrived);
  handler_->take_reply(index, station.purpose, answer);
  service(index);
}

void ExchangeLoop::expire_due(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto [deadline, index] = deadlines_.front();
    deadlines_.pop_front();
    Station& station = stations_[index];
    if (!station.exchange->waiting() || station.exchange->deadline() != deadline) continue;
    // A reply that came in time but was not yet seen still answers; the exchange it
    // may have started at once has a deadline of its own.
    read(index);
    if (!station.exchange->waiting() || station.exchange->deadline() != deadline) continue;
    station.exchange->expire();
    finish(index, orvek::udp::ExchangeResult{});
  }
}

void ExchangeLoop::finish(size_t index, const orvek::udp::ExchangeResult& result) {
  Station& station = stations_[index];
  const std::string& bytes = station.purpose == Purpose::Request ? station.request : station.poll_request;
  station.device->report_failure(bytes, station.protocol, result);
  handler_->take_reply(index, station.purpose, DeviceReply{});
  service(index);
}

void ExchangeLoop::wait_until(Clock::time_point until) {
  epoll_event events[kMaxEvents];
  heartbeat_->idle();
  const int ready = wait_for_events(events, until);
  heartbeat_->busy();
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      drain_counter(wake_event_);
    } else if (key == kTimerKey) {
      drain_counter(timer_);
    } else if (key < stations_.size()) {
      read(static_cast<size_t>(key));
    }
  }
}

int ExchangeLoop::wait_for_events(epoll_event* events, Clock::time_point until) {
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

bool ExchangeLoop::in_flight() const {
  return std::any_of(stations_.begin(), stations_.end(),
                     [](const Station& s) { return s.exchange && s.exchange->waiting(); });
}

void ExchangeLoop::abandon_claims() {
  for (Station& station : stations_) {
    if (station.exchange) station.exchange->abandon();
  }
}
