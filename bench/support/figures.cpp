/*
 * Sends each figure to the console and to a table that rows are only ever appended to, so several
 * programs can share one output folder.
 */
#include "figures.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace bench {

Figures::Figures(std::string out_dir, std::string benchmark)
    : out_dir_(std::move(out_dir)), benchmark_(std::move(benchmark)) {
  mkdir(out_dir_.c_str(), 0755);
}

void Figures::add(const std::string& case_name, const std::string& metric, double value, const std::string& unit) {
  printf("  %-24s %-34s %14.3f %s\n", case_name.c_str(), metric.c_str(), value, unit.c_str());
  fflush(stdout);
  // The temporary stream closes with the statement, so each row is written out before add()
  // returns.
  std::ofstream(path("figures.tsv"), std::ios::app)
      << benchmark_ << '\t' << case_name << '\t' << metric << '\t' << value << '\t' << unit << '\n';
}

std::string Figures::path(const std::string& file) const { return out_dir_ + "/" + file; }

}  // namespace bench
