/*
 * Turns a command line into a map from name to text, converted on lookup; the fallback serves only
 * for absent names.
 */
#include "args.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // A token starting with -- is the next name, so "--poll --freq 500" stores "" and "500".
    const bool has_value = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    values_[name] = has_value ? argv[++i] : "";
  }
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

double Args::number(const std::string& name, double fallback) const {
  const auto found = values_.find(name);
  // A bare name holds "", which strtod reads as 0, not the fallback: "--freq" alone clamps to 1.
  return found == values_.end() ? fallback : std::strtod(found->second.c_str(), nullptr);
}

bool Args::flag(const std::string& name) const { return values_.count(name) != 0; }

int joint_count(const Args& args, int fallback) {
  return std::clamp(static_cast<int>(args.number("--joints", fallback)), 1, 254);
}

int cycle_freq(const Args& args) { return std::clamp(static_cast<int>(args.number("--freq", 1000)), 1, 10000); }

}  // namespace bench
