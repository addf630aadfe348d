#pragma once
// call, echo and hz for one request/response pair. Each returns the exit status.
// echo and hz end with a summary: echo on standard error, so that its standard output
// stays one JSON line per response; hz on standard output, after its reports.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "bus_session.h"
#include "invocation.h"
#include "known_devices.h"
#include "message_text.h"
#include "rate_meter.h"
#include "stop_signal.h"
#include "tally.h"

namespace bridgectl {

namespace detail {

inline void print_text(const std::string& text) {
  // Flushed after every text, since stdout is usually block-buffered when it is a pipe or a file
  // and a reader would otherwise see the lines late.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

inline void print_error(const std::string& line) { std::fprintf(stderr, "bridgectl: %s\n", line.c_str()); }

inline std::string within(std::chrono::milliseconds timeout) {
  return "within " + std::to_string(timeout.count()) + " ms";
}

template <class Session>
int endpoints_failed(const Session& session, const std::string& topic) {
  if (session.request_writer_denied()) {
    print_error("the permissions of this participant's role deny it writing " + topic +
                "/request: it may not send requests; call with the keys of a controller");
  } else {
    print_error("cannot create the endpoints of " + topic);
  }
  return kExitBusFailure;
}

// Why nothing could answer, when discovery tells.
inline std::string unmatched_reason(bool request_matched, bool response_matched, const std::string& topic) {
  // The case where both are missing has to come first, or it would be reported as a missing
  // subscriber only. With both sides matched the reason is empty and the message ends at the
  // time-out.
  if (!request_matched && !response_matched) return " (nothing serves " + topic + ")";
  if (!request_matched) return " (nothing subscribes to " + topic + "/request)";
  if (!response_matched) return " (nothing publishes " + topic + "/response)";
  return "";
}

}  // namespace detail

// A sample published while discovery settles can be lost even after both sides
// report a match, so an unanswered request is published again after this pause.
constexpr std::chrono::milliseconds kRepublishPause{400};

namespace detail {

// Publishes `message` once matched, and again every kRepublishPause, until `deadline` or
// a stop; `answers` reads each sample that comes meanwhile and gives the exit status of
// the one that answers it. Nothing when none did.
template <class Session, class Message, class Answers>
std::optional<int> publish_until_answered(Session& session, const Message& message,
                                          std::chrono::steady_clock::time_point deadline, Answers answers) {
  using Clock = std::chrono::steady_clock;
  if (!session.wait_matched(deadline)) return std::nullopt;
  // Only answers to this message count, not what was published before it.
  session.take(Clock::now());
  while (!stop_requested() && Clock::now() < deadline) {
    session.publish(message);
    const auto resend = std::min(deadline, Clock::now() + kRepublishPause);
    while (!stop_requested() && Clock::now() < resend) {
      for (const auto& arrival : session.take(resend)) {
        if (const std::optional<int> status = answers(arrival.response)) return status;
      }
    }
  }
  return std::nullopt;
}

// A request-reply topic counts each answer under the device that sent it.
struct BySource {
  template <class Response>
  const std::string& operator()(const Response& response) const {
    return response.source;
  }
};

}  // namespace detail

template <class RequestPubSubType, class ResponsePubSubType>
int run_call(BusSession<RequestPubSubType, ResponsePubSubType>& session, const Invocation& invocation,
             const KnownDevices& devices) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + invocation.timeout;
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  typename RequestPubSubType::type request;
  request.target = invocation.target;
  for (const auto& [name, text] : invocation.fields) set_request_field(request, name, text);

  const auto answered = detail::publish_until_answered(
      session, request, deadline, [&invocation](const auto& response) -> std::optional<int> {
        if (response.source != invocation.target) return std::nullopt;
        detail::print_text(invocation.pretty ? to_table(response) : to_json_line(response) + "\n");
        return kExitOk;
      });
  if (answered) return *answered;
  if (stop_requested()) return kExitInterrupted;
  if (devices.none_has(invocation.target)) {
    detail::print_error("no device named " + invocation.target + " on this bridge (its devices: " + devices.names() +
                        ")");
    return kExitNoResponse;
  }
  detail::print_error("no response from " + invocation.target + " on " + invocation.topic + " " +
                      detail::within(invocation.timeout) +
                      detail::unmatched_reason(session.request_matched(), session.response_matched(),
                                               invocation.topic));
  return kExitNoResponse;
}

// NOUN names one message in the lines printed ("response", "state"); SOURCE_OF gives the
// name a message is counted under.
template <class Session, class SourceOf = detail::BySource>
int run_echo(Session& session, const Invocation& invocation, const std::string& noun = "response",
             SourceOf source_of = {}) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      invocation.timeout.count() > 0 ? Clock::now() + invocation.timeout : Clock::time_point::max();
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  int received = 0;
  Tally tally;
  const auto done = [&] { return invocation.count > 0 && received >= invocation.count; };
  while (!done() && !stop_requested() && Clock::now() < deadline) {
    for (const auto& arrival : session.take(deadline)) {
      const auto& response = arrival.response;
      detail::print_text((invocation.response_fields.empty() ? to_json_line(response)
                                                             : to_json_line(response, invocation.response_fields)) +
                         "\n");
      tally.add(source_of(response), arrival.received);
      ++received;
      if (done()) break;
    }
  }
  if (done() || stop_requested() || (invocation.count == 0 && received > 0)) {
    std::fprintf(stderr, "bridgectl: summary: %s on %s\n", tally.total().c_str(), invocation.topic.c_str());
    return kExitOk;
  }
  detail::print_error((received == 0 ? "no " + noun
                                     : std::to_string(received) + " of " + std::to_string(invocation.count) + " " +
                                           noun + "s") +
                      " on " + invocation.topic + " " + detail::within(invocation.timeout) +
                      (session.response_matched() ? std::string()
                                                  : " (nothing publishes " + invocation.topic + "/response on domain " +
                                                        std::to_string(invocation.domain) + ")"));
  return kExitNoResponse;
}

template <class Session, class SourceOf = detail::BySource>
int run_hz(Session& session, const Invocation& invocation, const std::string& noun = "response",
           SourceOf source_of = {}) {
  using Clock = std::chrono::steady_clock;
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  // Reports count from the match, so that a slow handshake does not use up --count.
  if (!session.wait_response_matched(Clock::now() + kDefaultMatchWait)) {
    if (stop_requested()) return kExitOk;
    detail::print_error("nothing publishes " + invocation.topic + "/response within " +
                        std::to_string(kDefaultMatchWait.count()) + " ms on domain " +
                        std::to_string(invocation.domain));
    return kExitNoResponse;
  }
  const auto start = Clock::now();
  RateMeter meter(invocation.window, start);
  Tally tally;
  auto next_report = start + std::chrono::seconds(1);
  for (int reports = 0; invocation.count == 0 || reports < invocation.count;) {
    for (const auto& arrival : session.take(next_report)) {
      const std::string& source = source_of(arrival.response);
      meter.add(source, arrival.received,
                static_cast<std::int64_t>(arrival.received_wall_ns - arrival.response.timestamp));
      tally.add(source, arrival.received);
    }
    if (stop_requested()) break;
    if (Clock::now() < next_report) continue;
    const auto lines = meter.report(Clock::now());
    if (lines.empty()) detail::print_text("no " + noun + "s on " + invocation.topic + "\n");
    for (const std::string& line : lines) detail::print_text(line + "\n");
    ++reports;
    next_report += std::chrono::seconds(1);
  }
  const auto lines = tally.per_source();
  if (lines.empty()) detail::print_text("summary: no " + noun + "s on " + invocation.topic + "\n");
  for (const std::string& line : lines) detail::print_text("summary: " + line + "\n");
  return kExitOk;
}

}  // namespace bridgectl
