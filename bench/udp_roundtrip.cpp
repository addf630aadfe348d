// Round trip of one JSON exchange through a MotorV2Instance against an in-process
// peer, next to the same exchange on a bare socket, interleaved in one run.

#include "base/json.h"
#include "devices/device_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An address in the loopback range, which Linux lets a process bind without configuring an
// interface, so the traffic stays on this machine.
constexpr const char* kPeerIp = "127.0.3.250";
constexpr unsigned short kJsonPort = 2333;
constexpr int kWarmUp = 200;
constexpr int kIterations = 5000;
// Bounds the counted part when many exchanges run into their time-outs; the warm-up is not covered
// by it.
constexpr auto kTimeBudget = std::chrono::seconds(20);

const char* const kRequest =
    R"({"current_ff":0.0,"method":"SET","position":1.5,"reply_enable":true,"reqTarget":"/position_control","velocity_ff":0.0})";
const char* const kReply = R"({"current":0.0,"current_id":1,"position":1.5,"status":"OK","velocity":0.0})";

sockaddr_in address_of(const char* ip, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// The time-out makes a blocked recvfrom return an error instead of waiting forever. It is passed
// as the microseconds part of a timeval, so it must stay below 1000000.
int socket_with_timeout(int timeout_us) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const timeval timeout{0, timeout_us};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Answers every datagram with the same reply until told to stop.
class EchoPeer {
 public:
  // The 100 ms receive time-out sets how often serve() looks at the stop flag, and so how long the
  // destructor may wait for the thread.
  EchoPeer() : socket_(socket_with_timeout(100000)) {
    const sockaddr_in address = address_of(kPeerIp, kJsonPort);
    bound_ = bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The thread starts in the constructor's body, when every member it uses is initialized, and
    // only with a bound socket.
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~EchoPeer() {
    // The order matters: the flag ends the loop, the join waits for the thread's last use of the
    // socket, and only then is the descriptor closed. Without a successful bind there is no thread
    // to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(socket_);
  }
  bool bound() const { return bound_; }

 private:
  void serve() {
    const std::string reply = kReply;
    char buffer[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // A time-out lands here too and leads back to the test of the stop flag. The request's
      // content is not looked at.
      if (recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) continue;
      sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
    }
  }

  int socket_;
  bool bound_ = false;
  // Written by the destroying thread while the serving thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Samples {
  std::vector<double> microseconds;
  int missed = 0;

  // Times one exchange, a callable that returns whether it was answered. An unanswered one is
  // counted but its time is dropped, so time-outs do not show in the percentiles.
  template <class Exchange>
  void measure(Exchange exchange) {
    const auto start = Clock::now();
    const bool answered = exchange();
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (answered) {
      microseconds.push_back(took);
    } else {
      ++missed;
    }
  }

  // Sorts the samples in place, which loses their order of arrival, and takes the element at the
  // truncated rank: with 5000 samples, p99 is index 4949 (0.99 * 4999 = 4949.01). Returns 0
  // without samples.
  double percentile(double p) {
    if (microseconds.empty()) return 0.0;
    std::sort(microseconds.begin(), microseconds.end());
    return microseconds[static_cast<size_t>(p * static_cast<double>(microseconds.size() - 1))];
  }
};

}  // namespace

int main() {
  EchoPeer peer;
  if (!peer.bound()) {
    printf("bench_udp_roundtrip: cannot bind %s:%d\n", kPeerIp, kJsonPort);
    return 1;
  }
  Json::Value entry;
  entry["type"] = "MotorV2";
  entry["ip"] = kPeerIp;
  entry["protocol_json_port"] = kJsonPort;
  // The peer binds the JSON port alone; nothing in this program answers on this one, and the
  // exchanges below use the JSON protocol.
  entry["protocol_fastbinary_port"] = kJsonPort + 2;
  const auto device = DeviceInstance::create_by_json("bench_motor", entry);
  if (!device) return 1;

  // Waits at most 10 ms for a reply, after which the exchange counts as missed.
  const int bare = socket_with_timeout(10000);
  const sockaddr_in peer_address = address_of(kPeerIp, kJsonPort);
  const std::string request = kRequest;
  char buffer[1024];

  // An empty result counts as unanswered, matching the bare socket's test for more than zero
  // bytes.
  const auto through_device = [&] { return !device->sendrecv(request, UDPProtocol::Json).empty(); };
  // The baseline: the same request to the same peer with nothing but the two system calls, so the
  // difference to the device's time is what the device layer adds.
  const auto through_bare_socket = [&] {
    sendto(bare, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&peer_address),
           sizeof peer_address);
    return recvfrom(bare, buffer, sizeof buffer, 0, nullptr, nullptr) > 0;
  };

  Samples device_samples;
  Samples bare_samples;
  // Takes the warm-up's times and misses and is never printed.
  Samples ignored;
  for (int i = 0; i < kWarmUp; ++i) {
    ignored.measure(through_device);
    ignored.measure(through_bare_socket);
  }
  const auto deadline = Clock::now() + kTimeBudget;
  int done = 0;
  // Both paths run once per pass, so they end with equally many exchanges and share any change in
  // the machine's load. The counter outlives the loop because the deadline may end it early, and
  // the report prints the number really done.
  for (; done < kIterations && Clock::now() < deadline; ++done) {
    device_samples.measure(through_device);
    bare_samples.measure(through_bare_socket);
  }
  close(bare);

  const double device_median = device_samples.percentile(0.5);
  const double device_p99 = device_samples.percentile(0.99);
  const double bare_median = bare_samples.percentile(0.5);
  const double bare_p99 = bare_samples.percentile(0.99);
  printf("udp_roundtrip: %d interleaved exchanges each, request %zu bytes, reply %zu bytes\n", done, request.size(),
         std::string(kReply).size());
  printf("  MotorV2Instance::sendrecv  median %8.1f us  p99 %8.1f us  missed %d\n", device_median, device_p99,
         device_samples.missed);
  printf("  bare socket                median %8.1f us  p99 %8.1f us  missed %d\n", bare_median, bare_p99,
         bare_samples.missed);
  printf("  ratio device / bare        median %8.2f     p99 %8.2f\n", device_median / bare_median,
         device_p99 / bare_p99);
  return 0;
}
