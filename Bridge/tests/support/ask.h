#pragma once
// A request and its answer, and a request that only prints, for tests that talk to a
// running bridge over the bus.

#include "bus_client.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace test_support {

// Publishes `request` until a response for which `answers(response)` holds has come; a
// bounded number of times, since a sample sent while discovery settles can be lost. Each
// try waits long enough for a loaded machine, so that a slow answer is not asked for
// twice. A test failure, and a default response, when none comes.
template <class Client, class Request, class Answers>
typename Client::Response ask(Client& bus, const Request& request, Answers answers) {
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bus.clear();
    EXPECT_TRUE(bus.publish(request));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t seen = 1; Clock::now() < deadline; ++seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!bus.wait_for_responses(seen, left)) break;
      for (const auto& response : bus.responses()) {
        if (answers(response)) return response;
      }
    }
  }
  ADD_FAILURE() << "no answer from " << request.target;
  return typename Client::Response{};
}

// Any response from the request's target answers it. Only for a topic that the bridge
// does not poll and where no other request of the test is on its way: elsewhere a test
// that needs this request's answer says what tells it apart.
template <class Client, class Request>
typename Client::Response ask(Client& bus, const Request& request) {
  return ask(bus, request, [&request](const auto& response) { return response.source == request.target; });
}

// Publishes `request` until `process` has printed one more line containing `line` than
// before; a bounded number of times, each as patient as ask(). For requests that get no
// response.
template <class Client, class Request>
bool publish_until_printed(Client& bus, const Request& request, ChildProcess& process, const std::string& line) {
  const auto matches = [&line](const std::string& printed) { return printed.find(line) != std::string::npos; };
  const size_t before = process.count_lines(line);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(bus.publish(request));
    if (process.wait_for_lines(matches, before + 1, std::chrono::seconds(10))) return true;
  }
  return false;
}

}  // namespace test_support
