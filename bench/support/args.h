#pragma once
// Command lines of the benchmark programs: "--name value" pairs and bare "--flag"s.

#include <map>
#include <string>

namespace bench {

class Args {
 public:
  Args(int argc, char** argv);

  std::string text(const std::string& name, const std::string& fallback) const;
  double number(const std::string& name, double fallback) const;
  bool flag(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// A control program's joints, no more than the bridge's station ids number, and the
// rate of its cycle.
int joint_count(const Args& args, int fallback);
int cycle_freq(const Args& args);

}  // namespace bench
