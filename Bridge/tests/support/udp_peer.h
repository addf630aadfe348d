#pragma once
// A scripted UDP peer on a loopback address: the test thread receives each request
// and decides what goes back, and when.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace test_support {

struct Datagram {
  std::string payload;
  sockaddr_in from{};
};

class LoopbackPeer {
 public:
  // Port 0 takes any free port.
  LoopbackPeer(const std::string& ip, unsigned short port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    bound_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPeer() {
    if (socket_ >= 0) close(socket_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool bound() const { return bound_; }
  unsigned short port() const { return port_; }

  // The next datagram, or nothing when none came within `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    pollfd entry{socket_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[65536];
    Datagram datagram;
    socklen_t length = sizeof datagram.from;
    const ssize_t size =
        recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&datagram.from), &length);
    if (size < 0) return std::nullopt;
    datagram.payload.assign(buffer, static_cast<size_t>(size));
    return datagram;
  }

  bool send_to(const sockaddr_in& to, const std::string& payload) {
    return sendto(socket_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
  }

 private:
  int socket_;
  bool bound_ = false;
  unsigned short port_ = 0;
};

// Runs a blocking call on its own thread, so that the test thread can play the peer.
template <class Call>
auto in_background(Call call) {
  return std::async(std::launch::async, std::move(call));
}

}  // namespace test_support
