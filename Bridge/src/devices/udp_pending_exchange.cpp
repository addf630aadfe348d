/*
 * Takes one exchange through its states for an event loop: claim() or granted() leads to Owned,
 * send() to Waiting, and take_reply() or expire() back to Idle. Every end of an exchange that held
 * the client goes through finish(), which releases it for the next claim.
 */
#include "devices/udp_pending_exchange.h"

namespace orvek::udp {

bool PendingExchange::claim(bool urgent) {
  if (state_ != State::Idle) return state_ == State::Owned;
  // Numbered before the client is asked, because a grant may come from another thread as soon as
  // the claim is queued.
  claims_.fetch_add(1, std::memory_order_release);
  state_ = client_.try_claim(waiter_, urgent) ? State::Owned : State::Queued;
  return state_ == State::Owned;
}

bool PendingExchange::granted(std::uint64_t number) {
  // If claim 1 was withdrawn and claim 2 is queued, a late grant of 1 is ignored here.
  if (state_ != State::Queued || number != claim_number()) return false;
  state_ = State::Owned;
  return true;
}

void PendingExchange::abandon() {
  if (state_ == State::Queued && !client_.cancel_claim(waiter_)) {
    state_ = State::Idle;
    return;
  }
  // Owned, or granted while being withdrawn.
  if (state_ == State::Queued || state_ == State::Owned) finish();
}

std::optional<ExchangeResult::Kind> PendingExchange::send(const void* data, unsigned long size) {
  const std::optional<ExchangeResult::Kind> refused = client_.begin(data, size, nullptr);
  if (refused) {
    // Read while the client is still owned; after finish() another exchange may change it.
    rest_ends_ = client_.rest_ends();
    finish();
    return refused;
  }
  state_ = State::Waiting;
  return std::nullopt;
}

std::optional<ExchangeResult> PendingExchange::take_reply(void* buffer, unsigned long capacity,
                                                         const ClientImpl::AnswerWitness& on_answer) {
  const ClientImpl::Taken taken = client_.take_reply(buffer, capacity);
  if (taken.verdict == ClientImpl::Taken::Verdict::Nothing) return std::nullopt;
  const bool answered = taken.verdict == ClientImpl::Taken::Verdict::Answer;
  ExchangeResult result;
  if (answered) {
    result.kind = ExchangeResult::Kind::Answered;
    result.size = taken.size;
    result.arrival_ns = taken.arrival_ns;
    result.doubtful = taken.doubtful;
    result.sent = client_.sent_;
    result.arrived = taken.arrived;
    if (on_answer) on_answer(result);
  }
  client_.end(answered);
  finish();
  return result;
}

void PendingExchange::expire() {
  client_.end(false);
  finish();
}

void PendingExchange::finish() {
  state_ = State::Idle;
  client_.release();
}

}  // namespace orvek::udp
