#pragma once
// One exchange of a UDP client driven by an event loop instead of a blocked thread:
// claim() takes the client, send() sends the request, the loop watches socket() and
// calls take_reply() when it is readable, and expire() at the deadline when nothing came.
//
// It keeps every guarantee of the client's own exchange (see ClientImpl): it holds the
// client's exchange lock from the send until the reply or the deadline, so that it
// never overlaps another exchange of the client; only the peer's datagram that arrived
// on the socket after the send and by the deadline answers it, whenever the loop gets
// round to reading it; the deadline is the client's time-out after the send, on the
// steady clock; an exchange that ends unanswered moves the client to a fresh socket
// outside the port quarantine; and a peer that rests is not sent to.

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
  // Once claimed: sends the request and starts the time-out. When it was not sent
  // (the kind says why) the exchange has ended and released the client.
  std::optional<ExchangeResult::Kind> send(const void* data, unsigned long size);
  // From claim() to the end of the exchange.
  bool waiting() const { return lock_.owns_lock(); }
  // After send() refused for Resting: until when the peer is not sent to.
  Clock::time_point rest_ends() const { return rest_ends_; }

  // While waiting: the socket to watch, and which of the client's sockets it is.
  int socket() const { return client_.socket_; }
  std::uint64_t socket_generation() const { return client_.socket_generation_; }
  Clock::time_point deadline() const { return client_.deadline_; }

  // While waiting: reads what arrived. The exchange's end once the peer's datagram has
  // come, answered (Answered) or too late (TimedOut); nothing while none has.
  std::optional<ExchangeResult> take_reply(void* buffer, unsigned long capacity);
  // While waiting, at the deadline: ends the exchange unanswered.
  void expire();

 private:
  ClientImpl& client_;
  std::unique_lock<std::mutex> lock_;
  Clock::time_point rest_ends_;
};

}  // namespace orvek::udp
