#pragma once
// One exchange of a UDP client driven by an event loop instead of a blocked thread:
// claim() takes the client (or queues for it: the waiter is told when it is granted),
// send() sends the request, the loop watches socket() and calls take_reply() when it
// is readable, and expire() at the deadline when nothing came.
//
// It keeps every guarantee of the client's own exchange (see ClientImpl): it owns the
// client from the claim until the reply or the deadline, so that it never overlaps
// another exchange of the client; only the peer's datagram that arrived on the socket
// after the send and by the deadline answers it, whenever the loop gets round to reading
// it; the deadline is the client's time-out after the send, on the steady clock; an
// exchange that ends unanswered moves the client to a fresh socket outside the port
// quarantine; and a peer that rests is not sent to. Used by one thread at a time: the
// loop's.

#include "devices/udp.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvek::udp {

class PendingExchange {
 public:
  using Clock = std::chrono::steady_clock;

  PendingExchange(ClientImpl& client, ClientWaiter& waiter) : client_(client), waiter_(waiter) {}
  ~PendingExchange() { abandon(); }
  PendingExchange(const PendingExchange&) = delete;
  PendingExchange& operator=(const PendingExchange&) = delete;

  // Takes the client for an exchange: true when it is this exchange's now. Otherwise
  // the claim is queued (a bus request, `urgent`, before polls) and the waiter is told
  // when the client is granted; granted() with the claim's number then makes it this
  // exchange's.
  bool claim(bool urgent);
  // The number of the latest claim; the waiter reads it when told of a grant, from
  // the thread that grants.
  std::uint64_t claim_number() const { return claims_.load(std::memory_order_acquire); }
  // The grant of claim `number` has reached the loop: true when it is the claim still
  // queued, which now owns the client; false for a grant that a withdrawn claim had.
  bool granted(std::uint64_t number);
  bool queued() const { return state_ == State::Queued; }
  bool owned() const { return state_ == State::Owned; }
  // Gives up a claim that was not used: a queued one is withdrawn, an owned one freed.
  // Nothing while waiting for a reply.
  void abandon();

  // Once owned: sends the request and starts the time-out. When it was not sent (the
  // kind says why) the exchange has ended and freed the client.
  std::optional<ExchangeResult::Kind> send(const void* data, unsigned long size);
  // From the send to the end of the exchange.
  bool waiting() const { return state_ == State::Waiting; }
  // After send() refused for Resting: until when the peer is not sent to.
  Clock::time_point rest_ends() const { return rest_ends_; }

  // While waiting: the socket to watch, and which of the client's sockets it is.
  int socket() const { return client_.socket_; }
  int spare_socket() const { return client_.spare_socket_; }
  std::uint64_t socket_generation() const { return client_.socket_generation_; }
  Clock::time_point deadline() const { return client_.deadline_; }

  // While waiting: reads what arrived. The exchange's end once the peer's datagram has
  // come, answered (Answered) or too late (TimedOut); nothing while none has.
  // `on_answer` as the blocking exchange runs it.
  std::optional<ExchangeResult> take_reply(void* buffer, unsigned long capacity,
                                           const ClientImpl::AnswerWitness& on_answer = nullptr);
  // While waiting, at the deadline: ends the exchange unanswered.
  void expire();

 private:
  enum class State { Idle, Queued, Owned, Waiting };

  void finish();

  ClientImpl& client_;
  ClientWaiter& waiter_;
  State state_ = State::Idle;
  std::atomic<std::uint64_t> claims_{0};
  Clock::time_point rest_ends_;
};

}  // namespace orvek::udp
