#pragma once
// One request and the first response from its target, for tests that talk to a
// running bridge over the bus.

#include "bus_client.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test_support {

// Sends again a bounded number of times: a sample sent while discovery settles can be
// lost. A test failure, and a default response, when the target never answers.
template <class Client, class Request>
typename Client::Response ask(Client& bus, const Request& request) {
  using Response = typename Client::Response;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bus.clear();
    EXPECT_TRUE(bus.publish(request));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (size_t seen = 1; std::chrono::steady_clock::now() < deadline; ++seen) {
      if (!bus.wait_for_responses(seen, std::chrono::seconds(3))) break;
      for (const Response& response : bus.responses()) {
        if (response.source == request.target) return response;
      }
    }
  }
  ADD_FAILURE() << "no response from " << request.target;
  return Response{};
}

}  // namespace test_support
