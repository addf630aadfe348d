/*
 * Drives one exchange of a client in steps, keeping the client's exchange lock in lock_ from a
 * successful claim() until send() is refused, take_reply() gets a verdict or expire() is called.
 */
#include "udp_pending_exchange.h"

namespace orvek::udp {

bool PendingExchange::claim() {
  // A blocking exchange that waits for the client goes first, as it would behind
  // another blocking one.
  if (client_.blocked_exchanges_ > 0) return false;
  lock_ = std::unique_lock<std::mutex>(client_.exchange_mutex_, std::try_to_lock);
  return lock_.owns_lock();
}

std::optional<ExchangeResult::Kind> PendingExchange::send(const void* data, unsigned long size) {
  const std::optional<ExchangeResult::Kind> refused = client_.begin(data, size, nullptr);
  if (refused) {
    // Read before the unlock, while no other exchange can change the client.
    rest_ends_ = client_.rest_ends();
    lock_.unlock();
  }
  return refused;
}

std::optional<ExchangeResult> PendingExchange::take_reply(void* buffer, unsigned long capacity) {
  const ClientImpl::Taken taken = client_.take_reply(buffer, capacity);
  if (taken.verdict == ClientImpl::Taken::Verdict::Nothing) return std::nullopt;
  const bool answered = taken.verdict == ClientImpl::Taken::Verdict::Answer;
  // Ended before the unlock, so that the next exchange cannot start on a half-ended one.
  client_.end(answered);
  lock_.unlock();
  ExchangeResult result;
  if (answered) {
    result.kind = ExchangeResult::Kind::Answered;
    result.size = taken.size;
    result.arrival_ns = taken.arrival_ns;
  }
  return result;
}

// Call only while waiting: unlock() throws std::system_error when the lock is not held.
void PendingExchange::expire() {
  client_.end(false);
  lock_.unlock();
}

}  // namespace orvek::udp
