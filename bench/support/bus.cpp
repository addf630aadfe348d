/*
 * Retries discovery at two levels: the inner one rebuilds this process's participant and
 * endpoints, the outer one restarts the rig. The makers are kept so that each rebuild gives the
 * endpoints the same indexes.
 */
#include "bus.h"

#include <cstdio>

namespace bench {

Bus::Bus(std::vector<EndpointMaker> makers, eprosima::fastdds::dds::DataRepresentationId_t request_representation)
    : makers_(std::move(makers)), request_representation_(request_representation) {
  connect();
}

bool Bus::wait_matched(int attempts, std::chrono::milliseconds each) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) connect();
    // Without a participant there are no endpoints to fail below, so this text alone keeps the try
    // from passing.
    std::string unmatched = context_ ? "" : " (no participant)";
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      // Waits run in turn, each with the full timeout: three unmatched endpoints at 15 s take 45
      // s.
      if (!endpoints_[i]->wait_matched(each)) unmatched += " " + makers_[i].topic;
    }
    if (unmatched.empty()) return true;
    printf("bench: no match within %lld ms on%s (try %d of %d)\n", static_cast<long long>(each.count()),
           unmatched.c_str(), attempt, attempts);
  }
  return false;
}

void Bus::connect() {
  // The endpoints go before their participant.
  endpoints_.clear();
  context_.reset();
  context_ = orvek::dds::Context::create();
  if (!context_) return;
  context_->set_writer_representation(request_representation_);
  for (const EndpointMaker& maker : makers_) endpoints_.push_back(maker.make(context_));
}

bool start_on_bus(Rig& rig, Bus& bus) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (rig.start() && bus.wait_matched()) return true;
    // Also follows a failed start and the last try.
    rig.stop();
    if (attempt == 1) printf("bench: starting the bridge again\n");
  }
  return false;
}

}  // namespace bench
