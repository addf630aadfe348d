#pragma once
// What bridgectl printed, read from a test's capture of it. Its standard error, on the
// same pipe in these tests, carries the middleware's log, which may run into the start
// of a line; never into a sample, which bridgectl writes whole.

#include "base/json.h"

#include <string>
#include <vector>

namespace test_support {

// The sample (a response, an echoed state) that `line` ends with; null when it holds none.
inline Json::Value printed_sample(const std::string& line) {
  const size_t start = line.find("{\"source\":");
  return start == std::string::npos ? Json::Value() : Json::parse_string(line.substr(start));
}

// The last sample among `lines`; null when there is none.
inline Json::Value last_printed_sample(const std::vector<std::string>& lines) {
  Json::Value sample;
  for (const std::string& line : lines) {
    if (Json::Value found = printed_sample(line); !found.isNull()) sample = found;
  }
  return sample;
}

}  // namespace test_support
