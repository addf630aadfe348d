#pragma once
// What a configuration check finds: each problem printed at once as one line that
// names the member, as "devices/Joint_1/ip" or "workers/2/protocol".

#include <string>
#include <utility>

class ConfigProblems {
 public:
  explicit ConfigProblems(std::string path) : path_(std::move(path)) {}

  // The member's JSON kind cannot be read as start-up reads it.
  void wrong_type(const std::string& member);
  // A member that start-up needs is absent.
  void missing(const std::string& member);
  // The member reads, but start-up would refuse the value or could not use it.
  void wrong_value(const std::string& member, const std::string& why);
  // The file cannot be read or is not one complete JSON object.
  void unreadable(const std::string& why);
  // A member that nothing reads; `nearest`, when not empty, the known member it is
  // most likely a typo of. Start-up logs it and runs on; the check refuses it.
  void unknown(const std::string& member, const std::string& nearest);

  int count() const { return count_; }

 private:
  std::string path_;
  int count_ = 0;
};

// Prints the one-line report of a configuration member whose JSON kind is wrong.
void report_wrong_config_member(const std::string& member, const std::string& path);

// The value as it is written in the configuration, for a problem's explanation.
std::string json_quoted(const std::string& text);
