#pragma once
// One exchange of a UDP client driven by an event loop instead of a blocked thread:
// claim() takes the client, send() sends the request, the loop watches socket() and
// calls take_reply() when it is readable, and expire() at the deadline when nothing came.
//
// It keeps every guarantee of the client's own sendrecv (see ClientImpl): it holds the
// client's exchange lock from the send until the reply or the deadline, so that it
// never overlaps another exchange of the client; what was queued on the socket before
// the send is dropped; only a datagram from the peer's address that arrives while it
// waits answers it; the deadline is the client's time-out after the send, on the
// steady clock; and an exchange that expires moves the client to a fresh socket
// outside the port quarantine, exactly as a blocking exchange that timed out.

#include "udp.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvek::udp {

class PendingExchange {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PendingExchange(ClientImpl& client) : client_(client) {}
  PendingExchange(const PendingExchange&) = delete;
  PendingExchange& operator=(const PendingExchange&) = delete;

  // Takes the client for an exchange; false, without waiting, when another exchange
  // holds it or a blocking one waits for it.
  bool claim();
  // Once claimed: sends the request and starts the time-out. False when the client has
  // no socket and could not get one (printed why): the exchange has then failed and
  // released the client, like a sendrecv that returns -1.
  bool send(const void* data, unsigned long size);
  // From claim() to the end of the exchange.
  bool waiting() const { return lock_.owns_lock(); }

  // While waiting: the socket to watch, and which of the client's sockets it is.
  int socket() const { return client_.socket_; }
  std::uint64_t socket_generation() const { return client_.socket_generation_; }
  Clock::time_point deadline() const { return deadline_; }
  Clock::time_point sent() const { return deadline_ - std::chrono::microseconds(client_.timeout_us_); }

  // While waiting: reads what arrived. The reply's byte count (0 for an empty
  // datagram) once the peer's datagram has come, which ends the exchange; nothing
  // while none has.
  std::optional<std::int32_t> take_reply(void* buffer, unsigned long capacity);
  // While waiting, at the deadline: ends the exchange unanswered.
  void expire();

 private:
  ClientImpl& client_;
  std::unique_lock<std::mutex> lock_;
  Clock::time_point deadline_;
};

}  // namespace orvek::udp
