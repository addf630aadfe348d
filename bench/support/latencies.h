#pragma once
// Round-trip times of one kind of exchange, in microseconds.

#include <string>
#include <vector>

namespace bench {

class Latencies {
 public:
  void add(double microseconds) { samples_.push_back(microseconds); }
  void miss() { ++missed_; }

  size_t count() const { return samples_.size(); }
  int missed() const { return missed_; }
  // Nearest-rank percentile, p in [0, 1]; 0 without samples.
  double percentile(double p) const;
  // One sample a line, in the order measured.
  void write(const std::string& path) const;

 private:
  std::vector<double> samples_;
  int missed_ = 0;
};

}  // namespace bench
