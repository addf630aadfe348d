#pragma once
// Minimal request/reply client over UDP on IPv4: one datagram out to a fixed peer,
// one datagram back within the receive time-out.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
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

// Empty on failure, after printing why. The time-out must stay below one second.
std::shared_ptr<Client> create_client(const std::string& ip, unsigned short port, int timeout_us);

// Wall-clock nanoseconds since the Unix epoch.
std::int64_t get_current_timestamp_ns();

// Whether datagrams to this address (network byte order) reach several hosts: the
// limited broadcast address or the broadcast address of a local interface.
bool is_broadcast_address(in_addr_t address);

// Whether the text is an IPv4 address in dotted-decimal form: four decimal numbers
// from 0 to 255 without leading zeros, and nothing else.
bool is_dotted_decimal_ipv4(const std::string& text);

class ClientImpl : public Client {
 public:
  ~ClientImpl() override;

  std::int64_t send(const void* data, unsigned long size) override;
  std::int32_t recv(void* buffer, unsigned long capacity, char* source_ip) override;
  std::int32_t sendrecv(const void* data, unsigned long size, void* buffer, unsigned long capacity) override;

 private:
  friend std::shared_ptr<Client> create_client(const std::string& ip, unsigned short port, int timeout_us);

  // Drops datagrams left over from earlier exchanges, such as replies that came late.
  void discard_pending();
  // Waits for a datagram from the peer, dropping those from other senders, until
  // the time-out that started with the request has run out.
  std::int32_t receive_reply(void* buffer, unsigned long capacity);
  bool is_from_peer(const sockaddr_in& sender) const;

  sockaddr_in peer_{};
  socklen_t peer_length_ = 0;
  int socket_ = -1;
  std::mutex exchange_mutex_;
  int timeout_us_ = 0;
  bool any_sender_ = false;
};

}  // namespace orvek::udp
