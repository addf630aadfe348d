#include "udp.h"

#include "port_quarantine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace orvek::udp {

namespace {

using Clock = std::chrono::steady_clock;

// The receive buffer holds only a handful of small datagrams; a peer that keeps
// flooding the socket must not keep the exchange from starting.
constexpr int kMaxDiscardedDatagrams = 64;

// Ports the system may offer before a client gives up finding one outside the
// quarantine. Each offer is a port the system picked at random among the free ones,
// so even with most of them quarantined this many offers all fail only rarely.
constexpr int kMaxPortOffers = 64;

bool set_int_option(int socket, int option, int value) {
  return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Waits until the socket is readable or the deadline passes; a zero time-out means
// the client has no time-out, so neither has the wait. The deadline is kept to the
// nanosecond, where the socket's own receive time-out would be rounded up to clock ticks.
bool wait_readable(int socket, int timeout_us, Clock::time_point deadline) {
  pollfd entry{socket, POLLIN, 0};
  if (timeout_us == 0) return ppoll(&entry, 1, nullptr, nullptr) > 0;
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) return false;
  const timespec wait{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
  return ppoll(&entry, 1, &wait, nullptr) > 0;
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

std::optional<in_addr_t> parse_ipv4_address(const std::string& text) {
  in_addr address{};
  // inet_pton would read a text with a zero byte inside only up to that byte.
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::shared_ptr<ClientImpl> create_client(const std::string& ip, unsigned short port, int timeout_us) {
  const std::optional<in_addr_t> address = parse_ipv4_address(ip);
  if (!address) {
    printf("Failed to parse IPv4 address: [%s]\n", ip.c_str());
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
  client->socket_ = client->open_socket(client->local_port_);
  if (client->socket_ < 0) return nullptr;
  client->peer_length_ = sizeof(sockaddr_in);
  return client;
}

bool ClientImpl::configure(int socket) const {
  const timeval timeout{0, timeout_us_};
  return (!broadcast_peer_ || set_int_option(socket, SO_BROADCAST, 1)) && set_int_option(socket, SO_RCVBUF, 4096) &&
         setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

int ClientImpl::open_socket(unsigned short& local_port) const {
  // Sockets on quarantined ports stay open until a port is found, so that the
  // system offers a different port each time.
  int refused[kMaxPortOffers];
  int refused_count = 0;
  int chosen = -1;
  bool reported = false;
  while (chosen < 0 && refused_count < kMaxPortOffers) {
    const int candidate = socket(AF_INET, SOCK_DGRAM, 0);
    if (candidate < 0) break;
    if (!configure(candidate)) {
      printf("Failed to config socket.\n");
      reported = true;
      close(candidate);
      break;
    }
    const unsigned short port = bind_to_free_port(candidate);
    if (port == 0) {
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
  if (chosen < 0 && !reported) printf("Failed to create socket: %s:%d\n", ip_.c_str(), ntohs(peer_.sin_port));
  return chosen;
}

ClientImpl::~ClientImpl() {
  if (socket_ >= 0) close(socket_);
}

std::int64_t ClientImpl::send(const void* data, unsigned long size) {
  return sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&peer_), peer_length_);
}

std::int32_t ClientImpl::recv(void* buffer, unsigned long capacity, char* source_ip) {
  sockaddr_in sender{};
  socklen_t sender_length = sizeof sender;
  const ssize_t received = recvfrom(socket_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received >= 0 && source_ip != nullptr && inet_ntop(AF_INET, &sender.sin_addr, source_ip, 16) == nullptr) {
    printf("Failed to convert source IP address\n");
    return 0;
  }
  return static_cast<std::int32_t>(received);
}

std::int32_t ClientImpl::sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) {
  ++blocked_exchanges_;
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  --blocked_exchanges_;
  if (socket_ < 0 && !replace_socket()) return -1;
  discard_pending();
  send(data, size);
  const std::int32_t received = receive_reply(buffer, capacity);
  if (received < 0) replace_socket();
  return received;
}

bool ClientImpl::renew_socket() {
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  return replace_socket();
}

bool ClientImpl::replace_socket() {
  if (socket_ >= 0) PortQuarantine::process().hold(local_port_);
  // Opened while the old socket still holds its port.
  const int fresh = open_socket(local_port_);
  if (socket_ >= 0) close(socket_);
  socket_ = fresh;
  ++socket_generation_;
  return socket_ >= 0;
}

void ClientImpl::discard_pending() {
  char byte;
  int discarded = 0;
  while (discarded < kMaxDiscardedDatagrams && ::recv(socket_, &byte, sizeof byte, MSG_DONTWAIT) >= 0) ++discarded;
}

std::int32_t ClientImpl::receive_reply(void* buffer, unsigned long capacity) {
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeout_us_);
  for (;;) {
    if (!wait_readable(socket_, timeout_us_, deadline)) return -1;
    if (const std::optional<std::int32_t> received = take_from_peer(buffer, capacity)) return *received;
  }
}

std::optional<std::int32_t> ClientImpl::take_from_peer(void* buffer, unsigned long capacity) {
  // Bounded, so that a sender flooding the socket cannot hold the caller past its deadline.
  for (int read = 0; read < kMaxDiscardedDatagrams; ++read) {
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t received =
        recvfrom(socket_, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0) return std::nullopt;
    if (is_from_peer(sender)) return static_cast<std::int32_t>(received);
  }
  return std::nullopt;
}

bool ClientImpl::is_from_peer(const sockaddr_in& sender) const {
  return broadcast_peer_ || (sender.sin_family == AF_INET && sender.sin_addr.s_addr == peer_.sin_addr.s_addr);
}

}  // namespace orvek::udp
