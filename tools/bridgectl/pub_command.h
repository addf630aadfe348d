#pragma once
// pub: one request to one device, published at a fixed rate. Request n is due at
// start + n / rate, whatever the time the earlier ones took, so the rate does not drift.

#include <chrono>
#include <string>

#include "bus_session.h"
#include "commands.h"
#include "invocation.h"
#include "message_text.h"
#include "stop_signal.h"

namespace bridgectl {

// How long the responses to the last requests are waited for once the last is sent.
constexpr std::chrono::milliseconds kLastResponsesGrace{1000};

template <class RequestPubSubType, class ResponsePubSubType>
int run_pub(BusSession<RequestPubSubType, ResponsePubSubType>& session, const Invocation& invocation) {
  using Clock = std::chrono::steady_clock;
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  typename RequestPubSubType::type request;
  request.target = invocation.target;
  for (const auto& [name, text] : invocation.fields) set_request_field(request, name, text);

  if (!session.wait_matched(Clock::now() + invocation.timeout)) {
    if (stop_requested()) return kExitInterrupted;
    detail::print_error("no one takes requests on " + invocation.topic + " " + detail::within(invocation.timeout) +
                        detail::unmatched_reason(session.request_matched(), session.response_matched(),
                                                 invocation.topic));
    return kExitNoResponse;
  }
  // Only responses that come while publishing count.
  session.take(Clock::now());
  long long sent = 0;
  long long responses = 0;
  const auto count_responses = [&](Clock::time_point until) {
    for (const auto& arrival : session.take(until)) {
      if (arrival.response.source == invocation.target) ++responses;
    }
  };
  const std::string text = to_json_line(request);
  const std::chrono::duration<double> period(1.0 / invocation.rate_hz);
  const auto start = Clock::now();
  while (!stop_requested() && (invocation.count == 0 || sent < invocation.count)) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(sent));
    while (!stop_requested() && Clock::now() < due) count_responses(due);
    if (stop_requested()) break;
    if (!session.publish(request)) {
      detail::print_error("cannot publish on " + invocation.topic + "/request");
      return kExitBusFailure;
    }
    ++sent;
    detail::print_text("sent " + std::to_string(sent) + " " + text + "\n");
  }
  const auto grace = Clock::now() + kLastResponsesGrace;
  while (!stop_requested() && responses < sent && Clock::now() < grace) count_responses(grace);
  count_responses(Clock::now());
  detail::print_text(std::to_string(sent) + " sent, " + std::to_string(responses) + " response" +
                     (responses == 1 ? "" : "s") + " from " + invocation.target + "\n");
  return kExitOk;
}

}  // namespace bridgectl
