#include "base/config_problems.h"

#include "base/log_event.h"

#include <json/json.h>

void report_wrong_config_member(const std::string& member, const std::string& path) {
  log_event(LOG_ERR, nullptr, "Wrong type of member '%s' in config file: %s\n", member.c_str(), path.c_str());
}

void ConfigProblems::wrong_type(const std::string& member) {
  report_wrong_config_member(member, path_);
  ++count_;
}

void ConfigProblems::missing(const std::string& member) {
  log_event(LOG_ERR, nullptr, "No member '%s' in config file: %s\n", member.c_str(), path_.c_str());
  ++count_;
}

void ConfigProblems::wrong_value(const std::string& member, const std::string& why) {
  log_event(LOG_ERR, nullptr, "Wrong value of member '%s' in config file: %s: %s\n", member.c_str(), path_.c_str(),
            why.c_str());
  ++count_;
}

void ConfigProblems::unreadable(const std::string& why) {
  log_event(LOG_ERR, nullptr, "Failed to load json file: %s: %s\n", path_.c_str(), why.c_str());
  ++count_;
}

void ConfigProblems::unknown(const std::string& member, const std::string& nearest) {
  const std::string hint = nearest.empty() ? "" : "; did you mean " + json_quoted(nearest) + "?";
  log_event(LOG_WARNING, nullptr, "Unknown member '%s' in config file: %s: ignored%s\n", member.c_str(),
            path_.c_str(), hint.c_str());
  ++count_;
}

std::string json_quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}
