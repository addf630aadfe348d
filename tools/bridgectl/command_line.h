#pragma once
// The command line of bridgectl: parsing into an Invocation, and the help texts.

#include <string>
#include <vector>

#include "invocation.h"

namespace bridgectl {

struct ParsedCommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::error;
  Invocation invocation;  // when run
  std::string text;       // help (and --version): the text to print; error: the one-line reason
};

// `args` without the program name; `default_prefix` is what --prefix defaults to.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, const std::string& default_prefix);

}  // namespace bridgectl
