#pragma once
// A plain HTTP/1.0 GET on this host's loopback, for the metrics endpoint's test and
// benchmark: nothing but 127.0.0.1, every wait and the reply's size bounded.

#include <chrono>
#include <cstddef>
#include <string>

namespace test_support {

// The whole reply (status line, headers and body) to a GET of `target` on
// 127.0.0.1:`port`, of at most `limit` bytes, each send and receive waiting at most
// `wait`; empty when nothing answered.
std::string loopback_http_get(int port, const std::string& target, std::chrono::seconds wait, std::size_t limit);

}  // namespace test_support
