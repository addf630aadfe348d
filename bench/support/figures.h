#pragma once
// The results of one benchmark program: printed for the reader as they come, and
// appended to <out>/figures.tsv as rows (benchmark, case, metric, value, unit) from
// which the report is written.

#include <string>

namespace bench {

class Figures {
 public:
  Figures(std::string out_dir, std::string benchmark);

  void add(const std::string& case_name, const std::string& metric, double value, const std::string& unit);
  // A file of this run's output folder.
  std::string path(const std::string& file) const;

 private:
  std::string out_dir_;
  std::string benchmark_;
};

}  // namespace bench
