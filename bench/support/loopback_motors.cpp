/*
 * Answers UDP requests for a set of simulated motors from one thread and logs when each datagram
 * came in. start() opens two sockets per device and registers them with epoll under their index,
 * and serve() waits on that queue and hands each ready socket to receive(), which derives device
 * and protocol from the index. Positions taken from JSON set-points are what later JSON reads and
 * binary read-outs report. The log and counters have no lock, so they are to be read after stop()
 * has joined the thread.
 */
#include "loopback_motors.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

namespace {

constexpr unsigned short kPorts[2] = {2333, 2335};
constexpr char kReadOut = 0x1A;
// Datagrams read per socket and wake-up, so that one busy device cannot starve the others.
constexpr int kBurst = 64;
// Bounds how long an idle serve() takes to notice stop_ or its deadline.
constexpr int kWaitMs = 50;

std::int64_t wall_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A real as the bridge's devices write one: never looking like an integer.
std::string real_text(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", value);
  std::string out = text;
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Copies the float's bits and sends the highest byte first: 1.0f, which is 0x3F800000, goes out as
// 3F 80 00 00.
void append_big_endian(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace

LoopbackMotors::LoopbackMotors(std::vector<SimDevice> devices, double max_seconds, size_t max_arrivals)
    : devices_(std::move(devices)),
      max_seconds_(max_seconds),
      set_points_(devices_.size(), 0),
      positions_(devices_.size(), 0.0f) {
  // The capacity taken here is also the limit receive() checks, so the log never reallocates while
  // serving.
  arrivals_.reserve(max_arrivals);
}

// The thread must be joined before its sockets and event queue are closed under it.
LoopbackMotors::~LoopbackMotors() {
  stop();
  for (int socket : sockets_) close(socket);
  if (epoll_ >= 0) close(epoll_);
}

bool LoopbackMotors::start(int realtime_priority) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    printf("motors: no event queue: %s\n", strerror(errno));
    return false;
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    for (unsigned short port : kPorts) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int on = 1;
      // Stored before the remaining checks, so that the destructor closes it even when one of them
      // fails.
      if (socket >= 0) sockets_.push_back(socket);
      epoll_event event{};
      event.events = EPOLLIN;
      // The index just given to this socket: device 1 has 2 for its first port and 3 for its
      // second. receive() relies on this order.
      event.data.u64 = sockets_.size() - 1;
      if (socket < 0 || inet_pton(AF_INET, devices_[i].ip.c_str(), &address.sin_addr) != 1 ||
          setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
          bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
        printf("motors: cannot serve %s on %s:%u: %s\n", devices_[i].name.c_str(), devices_[i].ip.c_str(), port,
               strerror(errno));
        return false;
      }
    }
  }
  // Started last, because serve() reads sockets_ without a lock and the list must no longer
  // change.
  thread_ = std::thread(&LoopbackMotors::serve, this, realtime_priority, max_seconds_);
  return true;
}

void LoopbackMotors::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LoopbackMotors::serve(int realtime_priority, double max_seconds) {
  if (realtime_priority > 0) {
    sched_param param{};
    param.sched_priority = realtime_priority;
    // A refusal is not an error: the thread serves at normal priority and ran_realtime() reports
    // false.
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  epoll_event ready[64];
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    // Returns 0 on a time-out and -1 when interrupted; either way the loop below is skipped and
    // the stop conditions are checked again.
    const int count = epoll_wait(epoll_, ready, 64, kWaitMs);
    for (int i = 0; i < count; ++i) receive(static_cast<size_t>(ready[i].data.u64));
  }
}

// Takes up to kBurst datagrams from one socket, answering and logging each. What is left after
// that makes epoll report the socket again, since it is registered level-triggered.
void LoopbackMotors::receive(size_t socket_index) {
  const int socket = sockets_[socket_index];
  // Index 5, for example, is device 2 (5 / 2) and its binary port (5 % 2 is 1).
  const size_t device = socket_index / 2;
  const bool json = socket_index % 2 == 0;
  char buffer[2048];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (int i = 0; i < kBurst; ++i) {
    sockaddr_in from{};
    iovec data{buffer, sizeof buffer};
    // Built anew for each datagram, because recvmsg overwrites the name and control lengths with
    // what it received.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(socket, &message, MSG_DONTWAIT);
    // Usually the socket is simply drained: it is non-blocking, so an empty queue is an error
    // return too.
    if (size < 0) return;
    std::int64_t arrived = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        arrived = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
      }
    }
    // Without a kernel stamp the time of reading stands in, which includes any delay of this
    // thread.
    if (arrived == 0) arrived = wall_now_ns();
    const std::string request(buffer, static_cast<size_t>(size));
    bool set_point = false;
    float position = 0.0f;
    const std::string reply =
        json ? answer_json(device, request, set_point, position) : answer_binary(device, request);
    if (!reply.empty()) {
      sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
    }
    // Logged after the reply is sent, and also when there was no reply to send.
    if (arrivals_.size() < arrivals_.capacity()) {
      arrivals_.push_back({arrived, static_cast<std::uint32_t>(device), set_point, position});
    } else {
      ++not_kept_;
    }
  }
}

// Recognises requests by searching the text, not by parsing JSON, so the keys must appear exactly
// as written here, without blanks after the colon. `set_point` and `position` are handed back for
// the arrival log.
std::string LoopbackMotors::answer_json(size_t device, const std::string& request, bool& set_point, float& position) {
  set_point = request.find("\"reqTarget\":\"/position_control\"") != std::string::npos;
  if (set_point) {
    const size_t at = request.find("\"position\":");
    // 11 is the length of "position" with its quotes and colon. A set-point without that key keeps
    // the device's previous position but is still numbered.
    if (at != std::string::npos) positions_[device] = std::strtof(request.c_str() + at + 11, nullptr);
    position = positions_[device];
    ++set_points_[device];
    return "{\"current\":0.0,\"current_id\":" + std::to_string(set_points_[device]) +
           ",\"position\":" + real_text(position) + ",\"status\":\"OK\",\"velocity\":0.0}";
  }
  if (request.find("\"reqTarget\":\"/measured\"") != std::string::npos) {
    return "{\"current\":0.0,\"position\":" + real_text(positions_[device]) + ",\"status\":\"OK\",\"velocity\":0.0}";
  }
  return "{\"status\":\"Unsupported\"}";
}

// One command byte and three 4-byte floats make the 13 bytes. Anything but the single command byte
// gets an empty string, which receive() does not send.
std::string LoopbackMotors::answer_binary(size_t device, const std::string& request) const {
  if (request.size() != 1 || request[0] != kReadOut) return std::string();
  std::string reply(1, kReadOut);
  append_big_endian(reply, positions_[device]);
  append_big_endian(reply, 0.0f);
  append_big_endian(reply, 0.0f);
  return reply;
}

}  // namespace bench
