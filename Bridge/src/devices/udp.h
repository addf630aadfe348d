#pragma once
// The request/reply client over UDP on IPv4: one datagram out to a fixed peer, one
// datagram back within the time-out; which reply answers which exchange, who owns the
// client for an exchange, and when a silent peer is left to rest.

#include "devices/device_health.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvek::udp {

class Client {
 public:
  virtual ~Client() = default;
  // One datagram to the peer; the byte count sent or -1.
  virtual std::int64_t send(const void* data, unsigned long size) = 0;
  // One datagram from anyone: its byte count (cut to capacity), 0 when empty, -1 on
  // time-out. source_ip, when given, needs room for 16 characters.
  virtual std::int32_t recv(void* buffer, unsigned long capacity, char* source_ip) = 0;
  // One exchange with the peer, serialised per client: the reply's byte count, 0 for
  // an empty reply, -1 when the peer did not answer within the time-out.
  virtual std::int32_t sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) = 0;
};

class ClientImpl;

// Empty on failure, after printing why: an address that is not a dotted-decimal IPv4
// address, or no socket to be had. The time-out must stay below one second.
std::shared_ptr<ClientImpl> create_client(const std::string& ip, unsigned short port, int timeout_us);

// The address (network byte order) that a dotted-decimal IPv4 text such as
// "192.168.1.11" spells; nothing for any other text ("", "motor-one", "7", "127.1").
std::optional<in_addr_t> parse_ipv4_address(const std::string& text);

// Wall-clock nanoseconds since the Unix epoch.
std::int64_t get_current_timestamp_ns();

// Whether datagrams to this address (network byte order) reach several hosts: the
// limited broadcast address or the broadcast address of a local interface.
bool is_broadcast_address(in_addr_t address);

// The subnet, as "192.168.1.0/24 (eth0)", of the first local interface whose network
// address this is (network byte order); empty when it is none. Subnets of /31 and /32
// have no network address: every address of theirs is a host's.
std::string subnet_of_network_address(in_addr_t address);

// Why datagrams to this address (network byte order) would not reach one host, as
// "is a multicast address (224.0.0.0/4), which reaches every host of a group"; empty
// when they would. A device's own address is never broadcast, multicast, 0.0.0.0 or the
// network address of a local interface's subnet.
std::string not_one_host(in_addr_t address);

// How an exchange ended.
struct ExchangeResult {
  enum class Kind {
    Answered,  // the peer's reply came in time
    TimedOut,  // nothing in time: no reply, or one that arrived after the deadline
    NoSocket,  // not sent: the client has no socket and could not get one
    Resting,   // not sent: the peer has not answered lately and is only asked now and then
  };
  Kind kind = Kind::TimedOut;
  std::int32_t size = -1;        // Answered: the reply's byte count, 0 for an empty datagram
  std::int64_t arrival_ns = 0;   // Answered: when the reply reached the socket, wall-clock ns
  // Answered: when the request went out and the reply came, on the steady clock.
  std::chrono::steady_clock::time_point sent;
  std::chrono::steady_clock::time_point arrived;
  // Answered by a peer that has lately sent datagrams it was not asked for: the reply
  // may be a copy of an earlier one, and is not to be published.
  bool doubtful = false;
};

// What waits for a client held by another exchange, in an event loop that must not
// block: it is told when the client has become its own.
class ClientWaiter {
 public:
  // The client is the waiter's now, for one exchange. Called on the thread that freed it,
  // with the client's state locked: it must only note the grant and wake its loop.
  virtual void client_granted() = 0;

 protected:
  ~ClientWaiter() = default;
};

// Which reply answers which exchange. A datagram answers an exchange only when it
// comes from the peer's address and port (any address for a broadcast peer, but the
// peer's port), to the socket the request went out on, and arrived there after the
// request was sent and no later than the time-out after it. The arrival is the
// kernel's receive time stamp, so a reply is judged by when it came, not by when it is
// read: a reply that waited in the socket while the process was held up is late. The
// time-out runs from the sending of the request on the steady clock.
//
// When an exchange times out, the client moves to a new socket whose
// local port has seen no timed-out exchange of this process for PortQuarantine::kDuration.
// A late reply is addressed to the old port, which no client of this process takes for
// that long; so a reply that comes less than kDuration after its exchange timed out
// never answers another exchange, of this client or another. An answer in time costs
// nothing more than the send and the receive.
//
// A peer that has not been heard from for kSilentExchangesBeforeRest exchanges in a row
// is asked at most once every kProbeInterval until it answers: exchanges meanwhile are
// not sent (Resting). This bounds the ports a silent peer leaves in quarantine. A peer
// whose replies come, if late, is heard from and never rests: the socket of the last
// exchange that timed out stays open until the next one times out, and a late reply
// read from it shows the peer alive (it answers nothing, and its port, whose reply has
// come, leaves the quarantine). A peer slowed by a busy machine is then asked as often
// as it answers instead of being muted.
//
// A peer that sends more than one datagram for a request (a firmware retry, a switch
// that duplicates) must not slip the copy of a reply in as the answer to a later
// request; the protocol has no request id to tell them apart. So the client keeps two
// sockets and sends each exchange on the other one than the exchange before: an
// answer always comes to a port on which the peer was last asked two exchanges ago,
// and a copy is taken for an answer only if it comes after the exchange after next
// was sent, later than the peer's answer to the next request. A peer that sends its
// copies before its next answer never has one taken. Every datagram of the peer that
// answers no exchange (one waiting on a socket when its next exchange is sent) is
// counted as extra, at the latest when its socket is next used; from then on the
// client's answers are doubtful (not to be published) until the peer has answered
// kAnswersToTrust exchanges in a row without one more. Sending on one socket or the
// other costs no system call of its own: both are open from the start, and a
// well-behaved peer's spare socket never has anything to read.
//
// One exchange at a time: an exchange owns the client from its send to its end. A
// blocking exchange waits for the client; an event loop's exchange (PendingExchange)
// takes it at once or queues for it and is granted it when it is freed. Blocking
// exchanges go first, then queued bus requests, then queued polls. A bus request is
// announced (request_waiting) as soon as it waits for the device, before its loop has
// claimed anything: while one is announced, the client is granted to no poll, so that
// the request, whose claim follows, takes the client when the exchange in progress
// ends, whoever's it was. Under a load of bus requests the polls wait. The exchanges
// that an event loop drives are judged by the same rules.
class ClientImpl : public Client {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kSilentExchangesBeforeRest = 10;
  static constexpr std::chrono::milliseconds kProbeInterval{100};
  static constexpr int kAnswersToTrust = 100;

  ~ClientImpl() override;

  // send and recv use the current socket; they must not run beside sendrecv.
  std::int64_t send(const void* data, unsigned long size) override;
  std::int32_t recv(void* buffer, unsigned long capacity, char* source_ip) override;
  std::int32_t sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) override;

  // Runs once an exchange is answered, with the answer (which may be empty) in the buffer,
  // before the client is free for another exchange, so that what it records of the reply
  // comes before what the next exchange records.
  using AnswerWitness = std::function<void(const ExchangeResult& answer)>;

  // One blocking exchange, with how it ended and when the reply arrived. `on_send`, when
  // given, runs just before the request goes out, and only if it does; `on_answer` once
  // the exchange is answered.
  ExchangeResult exchange(const void* data, unsigned long size, void* buffer, unsigned long capacity,
                          const std::function<void()>& on_send = nullptr, const AnswerWitness& on_answer = nullptr);

  // A bus request for the peer waits to be sent (request_waiting), or no longer does
  // (request_taken: it was taken for its exchange, or dropped). Each announcement is
  // withdrawn exactly once.
  void request_waiting();
  void request_taken();

  // Before the client is shared: where the datagrams of the peer that answered no
  // exchange are counted.
  void count_extra_datagrams_in(DeviceHealth* health) { extra_datagrams_ = health; }

  // The system's reason (an errno value) why the last socket could not be had; 0 when
  // it could.
  int socket_error() const { return socket_error_; }

 private:
  // Ownership, for PendingExchange: takes the client at once (true), or queues the
  // waiter, a bus request (`urgent`) before any poll (false).
  bool try_claim(ClientWaiter& waiter, bool urgent);
  // Takes a queued waiter out of the queue: false when it was still queued, true when
  // it had been granted the client meanwhile (and now owns it).
  bool cancel_claim(ClientWaiter& waiter);
  void claim_blocking();
  // Frees the client, or hands it to the next one waiting.
  void release();
  // With the state locked and the client free: hands it to the first claim queued,
  // unless that is a poll while a bus request is announced. True when handed.
  bool grant_next();

  friend std::shared_ptr<ClientImpl> create_client(const std::string& ip, unsigned short port, int timeout_us);
  friend class PendingExchange;

  // What waits on the socket, judged for the exchange in progress.
  struct Taken {
    enum class Verdict { Nothing, Answer, Late } verdict = Verdict::Nothing;
    bool doubtful = false;
    std::int32_t size = -1;
    std::int64_t arrival_ns = 0;
    Clock::time_point arrived;
  };

  // With the exchange lock held: sends the request and starts the time-out, or says
  // why it was not sent.
  std::optional<ExchangeResult::Kind> begin(const void* data, unsigned long size,
                                            const std::function<void()>& on_send);
  // Reads the datagrams waiting on the socket, without waiting: the first from the
  // peer that arrived during the exchange, one that arrived too late, or nothing
  // (strangers and leftovers of earlier exchanges are dropped on the way).
  Taken take_reply(void* buffer, unsigned long capacity);
  // Ends the exchange in progress; one that was not answered moves to a new socket.
  void end(bool answered);
  // When the peer may be asked again while it rests; a time in the past otherwise.
  Clock::time_point rest_ends() const;

  // For an exchange that timed out: quarantines the current socket's port and moves
  // to a new socket. False when no socket could be had; the client then has none, and
  // each exchange tries again before it sends.
  bool replace_socket();
  // Reads what waits on the socket of the last exchange that timed out: whether the peer's
  // late reply to it is there.
  bool heard_late_reply();
  void close_late_socket();
  // A socket with the client's options, bound to a local port outside the quarantine;
  // -1 when none could be had.
  int open_socket(unsigned short& local_port) const;
  bool configure(int socket) const;
  bool is_from_peer(const sockaddr_in& sender) const;

  sockaddr_in peer_{};
  socklen_t peer_length_ = 0;
  int socket_ = -1;
  // The other socket, which the next exchange is sent on once this one is answered.
  int spare_socket_ = -1;
  unsigned short spare_port_ = 0;
  std::string ip_;
  int timeout_us_ = 0;
  bool broadcast_peer_ = false;
  unsigned short local_port_ = 0;
  // Written by open_socket, under the client's claim or before the client is shared.
  mutable std::atomic<int> socket_error_{0};
  // Counts the sockets the client has had, so that a watcher of the socket can tell a
  // new one that has the old one's descriptor number.
  std::uint64_t socket_generation_ = 0;
  // Who owns the client; the queue holds loops' claims, bus requests first.
  std::mutex state_mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
  int blocked_exchanges_ = 0;
  int waiting_requests_ = 0;
  std::deque<std::pair<ClientWaiter*, bool>> waiters_;
  // The exchange in progress, and the peer's record; only the owner touches them.
  Clock::time_point sent_;
  Clock::time_point deadline_;
  int unanswered_in_a_row_ = 0;
  DeviceHealth* extra_datagrams_ = nullptr;
  // Answers still to come without an extra datagram before they are vouched for.
  int doubtful_answers_left_ = 0;
  // The socket of the last exchange that timed out, its port, when that exchange was
  // sent, and whether its late reply has come.
  int late_socket_ = -1;
  unsigned short late_port_ = 0;
  Clock::time_point late_sent_;
  bool late_heard_ = false;
};

}  // namespace orvek::udp
