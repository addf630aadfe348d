/*
 * Keeps samples in the order measured and sorts a copy for each percentile, so write() still shows
 * that order.
 */
#include "latencies.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace bench {

double Latencies::percentile(double p) const {
  if (samples_.empty()) return 0.0;
  std::vector<double> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  // Of 10 samples, p = 0.5 gives rank 5, index 4; p = 0 gives rank 0 and takes the smallest.
  const double rank = std::ceil(p * static_cast<double>(sorted.size()));
  const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

void Latencies::write(const std::string& path) const {
  std::ofstream out(path);
  for (double sample : samples_) out << sample << '\n';
}

}  // namespace bench
