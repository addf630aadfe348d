/*
 * Runs the simulated devices in a single-threaded loop around epoll. Each datagram goes from its
 * socket to the device's model, and the reply then passes through the device's faults and is
 * either sent at once or queued by the time it is due. The queue's earliest entry limits how long
 * the next wait may last, which is how delayed replies leave on time without a timer. open() has
 * to succeed before serve(), and send_held_back() empties the queue afterwards so that the printed
 * counts include those replies.
 */
#include "simulator.h"

#include "base/json.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace devsim {

namespace {

constexpr const char* kPortNames[2] = {"json", "fastbinary"};
// Datagrams read per socket and wake-up, so that one busy device cannot starve the others.
constexpr int kBurst = 64;
constexpr const char* kMalformedJson = "malformed reply";

// A reply that the bridge must reject: text that is no JSON, or a read-out one byte short.
std::string malform(const std::string& reply, int port) {
  // handle() has already returned for an empty reply, so there is a byte to take off.
  return port == 0 ? std::string(kMalformedJson) : reply.substr(0, reply.size() - 1);
}

}  // namespace

Simulator::Simulator(const Options& options)
    : configured_ports_{options.json_port, options.fastbinary_port}, show_target_(options.show_target) {
  // -1 marks a socket not opened yet; 0 would be a valid descriptor.
  for (const DeviceSpec& setup : options.devices) devices_.push_back({setup, DeviceModel(setup.kind), {-1, -1}, {0, 0}, {}});
}

// Also cleans up after an open() that stopped halfway, by skipping what is still -1.
Simulator::~Simulator() {
  if (epoll_ >= 0) close(epoll_);
  for (const Device& device : devices_) {
    for (int socket : device.sockets) {
      if (socket >= 0) close(socket);
    }
  }
}

bool Simulator::open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    printf("devsim: cannot wait for requests: %s\n", strerror(errno));
    return false;
  }
  for (Device& device : devices_) {
    for (int port = 0; port < 2; ++port) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<unsigned short>(configured_ports_[port]));
      inet_pton(AF_INET, device.setup.ip.c_str(), &address.sin_addr);
      const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Stored before the checks below, so that the destructor closes the socket even when bind
      // fails.
      device.sockets[port] = socket;
      socklen_t length = sizeof address;
      if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        printf("devsim: cannot bind %s to %s:%d: %s\n", device.setup.name.c_str(), device.setup.ip.c_str(),
               configured_ports_[port], strerror(errno));
        return false;
      }
      // getsockname has replaced the configured port with the bound one; they differ when port 0
      // was asked for.
      device.ports[port] = ntohs(address.sin_port);
      epoll_event event{};
      event.events = EPOLLIN;
      // The fastbinary socket of device 3 gets key 7, which serve() splits again into 7 / 2 = 3
      // and 7 % 2 = 1.
      event.data.u64 = 2 * static_cast<std::uint64_t>(&device - devices_.data()) + static_cast<std::uint64_t>(port);
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
        printf("devsim: cannot watch %s:%d: %s\n", device.setup.ip.c_str(), configured_ports_[port], strerror(errno));
        return false;
      }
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

bool Simulator::serve(const volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& recover,
                      const sigset_t& wait_mask) {
  while (!stop) {
    if (recover) {
      recover = 0;
      for (Device& device : devices_) device.setup.faults = Faults{};
      printf("devsim: faults ended\n");
    }
    // Comes before each wait, so a wait that ended by timeout has its due replies sent on the next
    // turn.
    send_due();
    const int ready = wait_for_traffic(wait_mask);
    // EINTR means a signal handler ran. The loop below then does nothing with -1, and the flags
    // are tested again at the top.
    if (ready < 0 && errno != EINTR) {
      printf("devsim: waiting for requests failed: %s\n", strerror(errno));
      return false;
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = ready_[i].data.u64;
      receive(static_cast<size_t>(key / 2), static_cast<Port>(key % 2));
    }
  }
  return true;
}

// Sleeps until a datagram comes in, the next held-back reply is due or a signal arrives.
int Simulator::wait_for_traffic(const sigset_t& wait_mask) {
  timespec timeout{};
  const timespec* limit = nullptr;
  // With nothing held back the limit stays null and the wait has no time limit. Otherwise the
  // first entry is the earliest, as the map is sorted by due time.
  if (!pending_.empty()) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(pending_.begin()->first - Clock::now());
    // An overdue reply gives a negative wait, which the system call would reject, so it becomes 0
    // and the call just polls. A wait of 1.5 s is split into 1 s and 500000000 ns.
    const long long ns = wait.count() > 0 ? wait.count() : 0;
    timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    limit = &timeout;
  }
  // The mask is swapped in and out atomically with the wait. Sockets beyond the size of ready_ are
  // reported by a later call.
  return epoll_pwait2(epoll_, ready_, static_cast<int>(std::size(ready_)), limit, &wait_mask);
}

void Simulator::receive(size_t device, Port port) {
  for (int i = 0; i < kBurst; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // The sockets are blocking, so without MSG_DONTWAIT the read after the last datagram would
    // stall all devices. Datagrams left after a full burst make epoll report the socket again.
    const ssize_t size = recvfrom(devices_[device].sockets[port], buffer_, sizeof buffer_, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &length);
    // A size of 0 is an empty datagram, which still counts as a request.
    if (size < 0) return;
    handle(device, port, from, std::string(buffer_, static_cast<size_t>(size)));
  }
}

void Simulator::handle(size_t index, Port port, const sockaddr_in& from, const std::string& request) {
  Device& device = devices_[index];
  // Counted before anything else, so requests the model leaves unanswered also advance the fault
  // cycle. With drop=3 the 3rd, 6th and 9th requests on this port lose their reply.
  const long count = ++device.counters[port].requests;
  if (port == kJson && !show_target_.empty()) show(device, request);
  // The model takes every request, so a lost reply still leaves its set-point applied.
  std::string reply = port == kJson ? device.model.answer_json(request) : device.model.answer_binary(request);
  const Faults& faults = device.setup.faults;
  // The test for > 0 also guards the modulo against division by zero.
  if (reply.empty() || (faults.drop_every > 0 && count % faults.drop_every == 0)) return;
  if (faults.malformed_every > 0 && count % faults.malformed_every == 0) reply = malform(reply, port);
  // Limiting the cut to the reply's length keeps the subtraction from wrapping: cutting 20 bytes
  // from a 13-byte read-out leaves an empty datagram, which is still sent. The terminator is added
  // afterwards and so is not cut off.
  reply.resize(reply.size() - std::min(reply.size(), static_cast<size_t>(faults.truncate_bytes)));
  if (faults.terminator && port == kJson) reply.push_back('\0');
  PendingReply pending{index, port, from, std::move(reply)};
  if (faults.delay_ms == 0) {
    send_reply(pending);
  } else {
    // Replies due at the same instant keep their order, because a multimap inserts equal keys
    // behind the existing ones.
    pending_.emplace(Clock::now() + std::chrono::milliseconds(faults.delay_ms), std::move(pending));
  }
}

void Simulator::show(const Device& device, const std::string& request) const {
  const Json::Value document = Json::parse_string(request);
  // Text that does not parse to an object, or has no string "reqTarget", is not shown. A matching
  // request is printed even if the model then refuses it or its reply is dropped.
  if (!document.isObject() || !document["reqTarget"].isString() || document["reqTarget"].asString() != show_target_) {
    return;
  }
  printf("devsim: request %s %s\n", device.setup.name.c_str(), Json::write_compact(document).c_str());
}

void Simulator::send_due() {
  // Read once, so replies falling due during the sending wait for the next turn and the loop is
  // sure to end.
  const Clock::time_point now = Clock::now();
  while (!pending_.empty() && pending_.begin()->first <= now) {
    send_reply(pending_.begin()->second);
    pending_.erase(pending_.begin());
  }
}

void Simulator::send_held_back() {
  // Goes out in due order but without waiting for the due times.
  for (const auto& [due, reply] : pending_) send_reply(reply);
  pending_.clear();
}

void Simulator::send_reply(const PendingReply& reply) {
  Device& device = devices_[reply.device];
  // Sent from the socket that took the request, so the client sees the answer come from the
  // address it wrote to. A failed send is not retried and does not count as a reply.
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
