#include "simulator.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {

namespace {

constexpr const char* kPortNames[2] = {"json", "fastbinary"};
// Datagrams read per socket and wake-up, so that one busy device cannot starve the others.
constexpr int kBurst = 64;
constexpr const char* kMalformedJson = "malformed reply";

// A reply that the bridge must reject: text that is no JSON, or a read-out one byte short.
std::string malform(const std::string& reply, int port) {
  return port == 0 ? std::string(kMalformedJson) : reply.substr(0, reply.size() - 1);
}

}  // namespace

Simulator::Simulator(const Options& options) : configured_ports_{options.json_port, options.fastbinary_port} {
  for (const DeviceSpec& setup : options.devices) devices_.push_back({setup, DeviceModel(setup.kind), {-1, -1}, {0, 0}, {}});
}

Simulator::~Simulator() {
  for (const Device& device : devices_) {
    for (int socket : device.sockets) {
      if (socket >= 0) close(socket);
    }
  }
}

bool Simulator::open() {
  for (Device& device : devices_) {
    for (int port = 0; port < 2; ++port) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<unsigned short>(configured_ports_[port]));
      inet_pton(AF_INET, device.setup.ip.c_str(), &address.sin_addr);
      const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      device.sockets[port] = socket;
      socklen_t length = sizeof address;
      if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        printf("devsim: cannot bind %s to %s:%d: %s\n", device.setup.name.c_str(), device.setup.ip.c_str(),
               configured_ports_[port], strerror(errno));
        return false;
      }
      device.ports[port] = ntohs(address.sin_port);
      poll_entries_.push_back({socket, POLLIN, 0});
    }
  }
  return true;
}

void Simulator::print_ready() const {
  for (const Device& device : devices_) {
    printf("devsim: ready %s %s %s json=%d fastbinary=%d\n", device.setup.name.c_str(), kind_name(device.setup.kind),
           device.setup.ip.c_str(), device.ports[kJson], device.ports[kFastBinary]);
  }
}

bool Simulator::serve(const volatile std::sig_atomic_t& stop, const sigset_t& wait_mask) {
  while (!stop) {
    send_due();
    const int ready = wait_for_traffic(wait_mask);
    if (ready < 0 && errno != EINTR) {
      printf("devsim: waiting for requests failed: %s\n", strerror(errno));
      return false;
    }
    for (size_t i = 0; ready > 0 && i < poll_entries_.size(); ++i) {
      if (poll_entries_[i].revents & POLLIN) receive(i / 2, static_cast<Port>(i % 2));
    }
  }
  return true;
}

// Sleeps until a datagram comes in, the next held-back reply is due or a signal arrives.
int Simulator::wait_for_traffic(const sigset_t& wait_mask) {
  timespec timeout{};
  const timespec* limit = nullptr;
  if (!pending_.empty()) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(pending_.begin()->first - Clock::now());
    const long long ns = wait.count() > 0 ? wait.count() : 0;
    timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    limit = &timeout;
  }
  return ppoll(poll_entries_.data(), poll_entries_.size(), limit, &wait_mask);
}

void Simulator::receive(size_t device, Port port) {
  for (int i = 0; i < kBurst; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = recvfrom(devices_[device].sockets[port], buffer_, sizeof buffer_, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 0) return;
    handle(device, port, from, std::string(buffer_, static_cast<size_t>(size)));
  }
}

void Simulator::handle(size_t index, Port port, const sockaddr_in& from, const std::string& request) {
  Device& device = devices_[index];
  const long count = ++device.counters[port].requests;
  // The model takes every request, so a lost reply still leaves its set-point applied.
  std::string reply = port == kJson ? device.model.answer_json(request) : device.model.answer_binary(request);
  const Faults& faults = device.setup.faults;
  if (reply.empty() || (faults.drop_every > 0 && count % faults.drop_every == 0)) return;
  if (faults.malformed_every > 0 && count % faults.malformed_every == 0) reply = malform(reply, port);
  reply.resize(reply.size() - std::min(reply.size(), static_cast<size_t>(faults.truncate_bytes)));
  PendingReply pending{index, port, from, std::move(reply)};
  if (faults.delay_ms == 0) {
    send_reply(pending);
  } else {
    pending_.emplace(Clock::now() + std::chrono::milliseconds(faults.delay_ms), std::move(pending));
  }
}

void Simulator::send_due() {
  const Clock::time_point now = Clock::now();
  while (!pending_.empty() && pending_.begin()->first <= now) {
    send_reply(pending_.begin()->second);
    pending_.erase(pending_.begin());
  }
}

void Simulator::send_held_back() {
  for (const auto& [due, reply] : pending_) send_reply(reply);
  pending_.clear();
}

void Simulator::send_reply(const PendingReply& reply) {
  Device& device = devices_[reply.device];
  if (sendto(device.sockets[reply.port], reply.payload.data(), reply.payload.size(), 0,
             reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to) >= 0) {
    ++device.counters[reply.port].replies;
  }
}

void Simulator::print_counts() const {
  for (const Device& device : devices_) {
    const Counters& json = device.counters[kJson];
    const Counters& binary = device.counters[kFastBinary];
    printf("devsim: counts %s requests=%ld replies=%ld %s_requests=%ld %s_replies=%ld %s_requests=%ld %s_replies=%ld\n",
           device.setup.name.c_str(), json.requests + binary.requests, json.replies + binary.replies,
           kPortNames[kJson], json.requests, kPortNames[kJson], json.replies, kPortNames[kFastBinary],
           binary.requests, kPortNames[kFastBinary], binary.replies);
  }
}

}  // namespace devsim
