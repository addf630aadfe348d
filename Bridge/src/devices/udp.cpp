#include "devices/udp.h"

#include "base/log_event.h"
#include "base/printable_text.h"
#include "devices/port_quarantine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace orvek::udp {

namespace {

using Clock = std::chrono::steady_clock;

// Datagrams read in one go: a sender flooding the socket must not hold the reader
// past its deadline.
constexpr int kMaxDatagramsPerRead = 64;

// Ports the system may offer before a client gives up finding one outside the
// quarantine. Each offer is a port the system picked at random among the free ones,
// so even with most of them quarantined this many offers all fail only rarely.
constexpr int kMaxPortOffers = 64;

bool set_int_option(int socket, int option, int value) {
  return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Waits until the socket is readable or the deadline passes; once it has passed, only
// tells whether something is waiting. A deadline of Clock::time_point::max() waits
// for ever. The deadline is kept to the nanosecond, where the socket's own receive
// time-out would be rounded up to clock ticks.
bool wait_readable(int socket, Clock::time_point deadline) {
  pollfd entry{socket, POLLIN, 0};
  for (;;) {
    int ready;
    if (deadline == Clock::time_point::max()) {
      ready = ppoll(&entry, 1, nullptr, nullptr);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      const long long remaining = left > 0 ? left : 0;
      const timespec wait{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
      ready = ppoll(&entry, 1, &wait, nullptr);
    }
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

// Reads of the wall clock between two reads of the monotonic clock that lie further
// apart than this (the thread was held up between them) are made again, a few times.
constexpr auto kClockReadSpread = std::chrono::microseconds(5);
constexpr int kClockReadTries = 3;

// One datagram waiting on the socket, without waiting: its byte count (cut to the
// capacity; -1 when none waits), its sender, and when it arrived, from the kernel's
// receive time stamp, on both clocks.
struct Datagram {
  ssize_t size = -1;
  sockaddr_in sender{};
  std::int64_t arrival_ns = 0;
  Clock::time_point arrival;
};

Datagram read_datagram(int socket, void* buffer, unsigned long capacity) {
  Datagram datagram;
  iovec data{buffer, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &datagram.sender;
  message.msg_namelen = sizeof datagram.sender;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  datagram.size = recvmsg(socket, &message, MSG_DONTWAIT);
  if (datagram.size < 0) return datagram;
  // The wall clock is read between two reads of the monotonic clock, and again when
  // the thread was held up in between: the datagram's age then errs by half the gap at
  // most, either way, so that a quick reply is never taken for one that came before
  // its request, nor a leftover for a fresh one.
  Clock::time_point before = Clock::now();
  std::int64_t now_ns = get_current_timestamp_ns();
  Clock::time_point after = Clock::now();
  for (int tries = 1; tries < kClockReadTries && after - before > kClockReadSpread; ++tries) {
    before = Clock::now();
    now_ns = get_current_timestamp_ns();
    after = Clock::now();
  }
  const Clock::time_point now = before + (after - before) / 2;
  // Without a stamp the datagram counts as arriving now, which never makes a late one timely.
  datagram.arrival_ns = now_ns;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      datagram.arrival_ns = std::min<std::int64_t>(now_ns, stamp.tv_sec * 1000000000LL + stamp.tv_nsec);
    }
  }
  // The wall clock may be set at any time; only the datagram's age is taken from it.
  datagram.arrival = now - std::chrono::nanoseconds(now_ns - datagram.arrival_ns);
  return datagram;
}

// Binds the socket to a local port that the system picks; that port, or 0 on failure.
unsigned short bind_to_free_port(int socket) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof local;
  if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

}  // namespace

std::int64_t get_current_timestamp_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_broadcast_address(in_addr_t address) {
  if (address == htonl(INADDR_BROADCAST)) return true;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    const sockaddr* broadcast = i->ifa_broadaddr;
    found = (i->ifa_flags & IFF_BROADCAST) != 0 && broadcast != nullptr && broadcast->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(broadcast)->sin_addr.s_addr == address;
  }
  freeifaddrs(interfaces);
  return found;
}

std::string subnet_of_network_address(in_addr_t address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return std::string();
  std::string subnet;
  for (const ifaddrs* i = interfaces; i != nullptr && subnet.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    const int prefix = __builtin_popcount(ntohl(mask));
    if (prefix >= 31 || (own & mask) != address) continue;
    char text[INET_ADDRSTRLEN] = "";
    const in_addr network{address};
    inet_ntop(AF_INET, &network, text, sizeof text);
    subnet = std::string(text) + "/" + std::to_string(prefix) + " (" + printable_text(i->ifa_name) + ")";
  }
  freeifaddrs(interfaces);
  return subnet;
}

std::string not_one_host(in_addr_t address) {
  if (address == htonl(INADDR_ANY)) return "is the address of no host (datagrams to it stay on this computer)";
  if (IN_MULTICAST(ntohl(address))) return "is a multicast address (224.0.0.0/4), which reaches every host of a group";
  if (is_broadcast_address(address)) return "is a broadcast address, which reaches every host of its network";
  if (const std::string subnet = subnet_of_network_address(address); !subnet.empty()) {
    return "is the network address of the subnet " + subnet + ", which names no host";
  }
  return std::string();
}

std::optional<in_addr_t> parse_ipv4_address(const std::string& text) {
  in_addr address{};
  // inet_pton would read a text with a zero byte inside only up to that byte.
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::shared_ptr<ClientImpl> create_client(const std::string& ip, unsigned short port, int timeout_us) {
  const std::optional<in_addr_t> address = parse_ipv4_address(ip);
  if (!address) {
    log_event(LOG_ERR, nullptr, "Failed to parse IPv4 address: [%s]\n", printable_text(ip).c_str());
    return nullptr;
  }
  auto client = std::make_shared<ClientImpl>();
  client->ip_ = ip;
  client->peer_.sin_family = AF_INET;
  client->peer_.sin_port = htons(port);
  client->peer_.sin_addr.s_addr = *address;
  client->timeout_us_ = timeout_us;
  // Only an address that is itself a broadcast address is sent to as one; devices
  // reached that way answer from their own addresses.
  client->broadcast_peer_ = is_broadcast_address(*address);
  // The options are the same for every socket: refused once, refused always.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  const bool configurable = probe >= 0 && client->configure(probe);
  const int probe_error = errno;
  if (probe >= 0) close(probe);
  if (probe >= 0 && !configurable) {
    log_event(LOG_ERR, nullptr, "Failed to config socket: %s\n", std::strerror(probe_error));
    return nullptr;
  }
  client->socket_error_ = probe_error;
  client->socket_ = configurable ? client->open_socket(client->local_port_) : -1;
  if (client->socket_ >= 0) client->spare_socket_ = client->open_socket(client->spare_port_);
  if (client->spare_socket_ < 0) {
    log_event(LOG_ERR, nullptr, "Failed to create socket: %s:%d: %s\n", printable_text(ip).c_str(), port,
              std::strerror(client->socket_error_));
    return nullptr;
  }
  client->peer_length_ = sizeof(sockaddr_in);
  return client;
}

bool ClientImpl::configure(int socket) const {
  const timeval timeout{0, timeout_us_};
  return (!broadcast_peer_ || set_int_option(socket, SO_BROADCAST, 1)) && set_int_option(socket, SO_RCVBUF, 4096) &&
         setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         set_int_option(socket, SO_TIMESTAMPNS, 1);
}

int ClientImpl::open_socket(unsigned short& local_port) const {
  // Sockets on quarantined ports stay open until a port is found, so that the
  // system offers a different port each time.
  int refused[kMaxPortOffers];
  int refused_count = 0;
  int chosen = -1;
  while (chosen < 0 && refused_count < kMaxPortOffers) {
    const int candidate = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (candidate < 0) {
      socket_error_ = errno;
      break;
    }
    const unsigned short port = configure(candidate) ? bind_to_free_port(candidate) : 0;
    if (port == 0) {
      socket_error_ = errno;
      close(candidate);
      break;
    }
    if (PortQuarantine::process().holds(port)) {
      refused[refused_count++] = candidate;
      continue;
    }
    chosen = candidate;
    local_port = port;
  }
  for (int i = 0; i < refused_count; ++i) close(refused[i]);
  if (chosen >= 0) {
    socket_error_ = 0;
  } else if (refused_count == kMaxPortOffers) {
    // Every port the system offered is still held in quarantine.
    socket_error_ = EADDRINUSE;
  }
  return chosen;
}

ClientImpl::~ClientImpl() {
  if (socket_ >= 0) close(socket_);
  if (spare_socket_ >= 0) close(spare_socket_);
  close_late_socket();
}

std::int64_t ClientImpl::send(const void* data, unsigned long size) {
  return sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&peer_), peer_length_);
}

std::int32_t ClientImpl::recv(void* buffer, unsigned long capacity, char* source_ip) {
  sockaddr_in sender{};
  socklen_t sender_length = sizeof sender;
  const ssize_t received = recvfrom(socket_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received >= 0 && source_ip != nullptr && inet_ntop(AF_INET, &sender.sin_addr, source_ip, 16) == nullptr) {
    log_event(LOG_WARNING, nullptr, "Failed to convert source IP address: %s\n", std::strerror(errno));
    return 0;
  }
  return static_cast<std::int32_t>(received);
}

std::int32_t ClientImpl::sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) {
  const ExchangeResult result = exchange(data, size, buffer, capacity);
  return result.kind == ExchangeResult::Kind::Answered ? result.size : -1;
}

ExchangeResult ClientImpl::exchange(const void* data, unsigned long size, void* buffer, unsigned long capacity,
                                    const std::function<void()>& on_send, const AnswerWitness& on_answer) {
  claim_blocking();
  ExchangeResult result;
  if (const std::optional<ExchangeResult::Kind> refused = begin(data, size, on_send)) {
    release();
    result.kind = *refused;
    return result;
  }
  for (;;) {
    const bool readable = wait_readable(socket_, deadline_);
    const Taken taken = readable ? take_reply(buffer, capacity) : Taken{};
    if (taken.verdict == Taken::Verdict::Answer) {
      end(true);
      result.kind = ExchangeResult::Kind::Answered;
      result.size = taken.size;
      result.arrival_ns = taken.arrival_ns;
      result.doubtful = taken.doubtful;
      // Read before the release: the next owner's send replaces it.
      result.sent = sent_;
      result.arrived = taken.arrived;
      if (on_answer) on_answer(result);
      release();
      return result;
    }
    // Only strangers and leftovers were waiting: wait on, while there is time.
    if (taken.verdict == Taken::Verdict::Late || Clock::now() >= deadline_) {
      end(false);
      release();
      return result;
    }
  }
}

void ClientImpl::claim_blocking() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  ++blocked_exchanges_;
  freed_.wait(lock, [this] { return !busy_; });
  --blocked_exchanges_;
  busy_ = true;
}

bool ClientImpl::try_claim(ClientWaiter& waiter, bool urgent) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!busy_ && blocked_exchanges_ == 0 && (urgent || waiting_requests_ == 0)) {
    busy_ = true;
    return true;
  }
  auto place = waiters_.end();
  if (urgent) {
    place = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& queued) { return !queued.second; });
  }
  waiters_.insert(place, {&waiter, urgent});
  return false;
}

bool ClientImpl::cancel_claim(ClientWaiter& waiter) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const auto queued =
      std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& entry) { return entry.first == &waiter; });
  if (queued == waiters_.end()) return true;
  waiters_.erase(queued);
  return false;
}

void ClientImpl::release() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  busy_ = false;
  if (blocked_exchanges_ > 0) {
    freed_.notify_one();
    return;
  }
  grant_next();
}

bool ClientImpl::grant_next() {
  // Bus requests are queued before polls: a poll in front means no request is queued.
  if (waiters_.empty() || (!waiters_.front().second && waiting_requests_ > 0)) return false;
  ClientWaiter* next = waiters_.front().first;
  waiters_.pop_front();
  busy_ = true;
  // Under the lock, so that a waiter that cancels its claim has either been told or
  // is no longer queued.
  next->client_granted();
  return true;
}

void ClientImpl::request_waiting() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  ++waiting_requests_;
}

void ClientImpl::request_taken() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  --waiting_requests_;
  // The polls held back for a request that went without a claim get the free client.
  if (waiting_requests_ == 0 && !busy_ && blocked_exchanges_ == 0) grant_next();
}

std::optional<ExchangeResult::Kind> ClientImpl::begin(const void* data, unsigned long size,
                                                      const std::function<void()>& on_send) {
  const Clock::time_point now = Clock::now();
  if (unanswered_in_a_row_ >= kSilentExchangesBeforeRest && now < rest_ends()) return ExchangeResult::Kind::Resting;
  if (socket_ < 0 && !replace_socket()) return ExchangeResult::Kind::NoSocket;
  if (on_send) on_send();
  // The time-out runs from the send itself: time the bridge spent before it is not the peer's.
  sent_ = Clock::now();
  deadline_ = timeout_us_ == 0 ? Clock::time_point::max() : sent_ + std::chrono::microseconds(timeout_us_);
  send(data, size);
  return std::nullopt;
}

ClientImpl::Clock::time_point ClientImpl::rest_ends() const { return sent_ + kProbeInterval; }

void ClientImpl::end(bool answered) {
  if (answered || heard_late_reply()) unanswered_in_a_row_ = 0;
  if (answered) {
    // What the peer sends for this exchange from now on comes to the socket that the
    // next exchange does not use.
    std::swap(socket_, spare_socket_);
    std::swap(local_port_, spare_port_);
    return;
  }
  if (unanswered_in_a_row_ < kSilentExchangesBeforeRest) ++unanswered_in_a_row_;
  replace_socket();
}

bool ClientImpl::replace_socket() {
  const unsigned short old_port = local_port_;
  if (socket_ >= 0) PortQuarantine::process().hold(old_port);
  // Opened while the old socket still holds its port.
  const int fresh = open_socket(local_port_);
  close_late_socket();
  if (socket_ >= 0) {
    late_socket_ = socket_;
    late_port_ = old_port;
    late_sent_ = sent_;
    late_heard_ = false;
  }
  socket_ = fresh;
  ++socket_generation_;
  return socket_ >= 0;
}

bool ClientImpl::heard_late_reply() {
  if (late_socket_ < 0 || late_heard_) return late_heard_;
  char discarded[1];
  for (int read = 0; read < kMaxDatagramsPerRead && !late_heard_; ++read) {
    const Datagram datagram = read_datagram(late_socket_, discarded, sizeof discarded);
    if (datagram.size < 0) break;
    late_heard_ = is_from_peer(datagram.sender) && datagram.arrival >= late_sent_;
  }
  return late_heard_;
}

void ClientImpl::close_late_socket() {
  if (late_socket_ < 0) return;
  // A port whose late reply has come awaits nothing more; one still waiting for it is
  // held from now on, when it is let go.
  if (heard_late_reply()) {
    PortQuarantine::process().release(late_port_);
  } else {
    PortQuarantine::process().hold(late_port_);
  }
  close(late_socket_);
  late_socket_ = -1;
}

ClientImpl::Taken ClientImpl::take_reply(void* buffer, unsigned long capacity) {
  Taken taken;
  for (int read = 0; read < kMaxDatagramsPerRead; ++read) {
    const Datagram datagram = read_datagram(socket_, buffer, capacity);
    if (datagram.size < 0) break;
    // A stranger's datagram, or one that was waiting before the request went out: the
    // peer's is one more than it was asked for, since a late reply goes to the socket
    // of its own exchange.
    if (!is_from_peer(datagram.sender)) continue;
    if (datagram.arrival < sent_) {
      if (extra_datagrams_) extra_datagrams_->extra_datagram();
      doubtful_answers_left_ = kAnswersToTrust;
      continue;
    }
    taken.verdict = datagram.arrival <= deadline_ ? Taken::Verdict::Answer : Taken::Verdict::Late;
    if (taken.verdict == Taken::Verdict::Answer && doubtful_answers_left_ > 0) {
      taken.doubtful = true;
      --doubtful_answers_left_;
    }
    taken.size = static_cast<std::int32_t>(datagram.size);
    taken.arrival_ns = datagram.arrival_ns;
    taken.arrived = datagram.arrival;
    break;
  }
  return taken;
}

bool ClientImpl::is_from_peer(const sockaddr_in& sender) const {
  return sender.sin_family == AF_INET && sender.sin_port == peer_.sin_port &&
         (broadcast_peer_ || sender.sin_addr.s_addr == peer_.sin_addr.s_addr);
}

}  // namespace orvek::udp
