#include "udp_pending_exchange.h"

namespace orvek::udp {

bool PendingExchange::claim() {
  // A blocking exchange that waits for the client goes first, as it would behind
  // another blocking one.
  if (client_.blocked_exchanges_ > 0) return false;
  lock_ = std::unique_lock<std::mutex>(client_.exchange_mutex_, std::try_to_lock);
  return lock_.owns_lock();
}

bool PendingExchange::send(const void* data, unsigned long size) {
  if (client_.socket_ < 0 && !client_.replace_socket()) {
    lock_.unlock();
    return false;
  }
  client_.discard_pending();
  client_.send(data, size);
  deadline_ = Clock::now() + std::chrono::microseconds(client_.timeout_us_);
  return true;
}

std::optional<std::int32_t> PendingExchange::take_reply(void* buffer, unsigned long capacity) {
  std::optional<std::int32_t> received = client_.take_from_peer(buffer, capacity);
  if (received) lock_.unlock();
  return received;
}

void PendingExchange::expire() {
  client_.replace_socket();
  lock_.unlock();
}

}  // namespace orvek::udp
