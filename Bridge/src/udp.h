#pragma once
// Minimal request/reply client over UDP on IPv4: one datagram out to a fixed peer,
// one datagram back within the receive time-out.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Which reply answers which exchange. A datagram is taken as the answer to an exchange
// only when it comes from the peer's address (any address for a broadcast peer) to
// the client's socket while that exchange waits, and was not already queued when the
// request went out. When an exchange times out, the client moves to a new socket
// (renew_socket) whose local port has seen no timed-out exchange of this process for
// PortQuarantine::kDuration. The late reply is addressed to the old port, which no
// client of this process takes for that long; so a reply that arrives less than
// kDuration after its exchange timed out is never taken as the answer to any other
// exchange, of this client or another. An answer in time costs nothing more. The time-out
// runs from the sending of the request on the steady clock.
//
// The same holds for the exchanges that an event loop drives (PendingExchange): they
// take the same lock, for as long as they wait, and read only what the peer sends to
// the socket after their request went out.
class ClientImpl : public Client {
 public:
  ~ClientImpl() override;

  // send and recv use the current socket; they must not run beside sendrecv.
  std::int64_t send(const void* data, unsigned long size) override;
  std::int32_t recv(void* buffer, unsigned long capacity, char* source_ip) override;
  std::int32_t sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) override;

  // For an exchange that timed out: quarantines the current socket's port and moves
  // to a new socket. False after printing why when no socket could be had; the
  // client then has none, and each exchange tries again before it sends.
  bool renew_socket();

 private:
  friend std::shared_ptr<ClientImpl> create_client(const std::string& ip, unsigned short port, int timeout_us);
  friend class PendingExchange;

  bool replace_socket();
  // A socket with the client's options, bound to a local port outside the quarantine;
  // -1 after printing why.
  int open_socket(unsigned short& local_port) const;
  bool configure(int socket) const;
  // Drops datagrams left over from earlier exchanges.
  void discard_pending();
  // Waits for a datagram from the peer, dropping those from other senders, until
  // the time-out that started with the request has run out.
  std::int32_t receive_reply(void* buffer, unsigned long capacity);
  // Reads the datagrams waiting on the socket, dropping those from other senders: the
  // byte count of the first from the peer, or nothing when none is waiting (or after
  // a run of datagrams from others).
  std::optional<std::int32_t> take_from_peer(void* buffer, unsigned long capacity);
  bool is_from_peer(const sockaddr_in& sender) const;

  sockaddr_in peer_{};
  socklen_t peer_length_ = 0;
  int socket_ = -1;
  std::mutex exchange_mutex_;
  std::string ip_;
  int timeout_us_ = 0;
  bool broadcast_peer_ = false;
  unsigned short local_port_ = 0;
  // Counts the sockets the client has had, so that a watcher of the socket can tell a
  // new one that has the old one's descriptor number.
  std::uint64_t socket_generation_ = 0;
  // Blocking exchanges waiting for the lock: an event loop leaves the client to them.
  std::atomic<int> blocked_exchanges_{0};
};

}  // namespace orvek::udp
