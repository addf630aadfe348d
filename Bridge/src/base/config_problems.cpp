#include "base/config_problems.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <json/json.h>

void report_wrong_config_member(const std::string& member, const std::string& path) {
  log_event(LOG_ERR, nullptr, "Wrong type of member '%s' in config file: %s\n", printable_text(member).c_str(),
            printable_text(path).c_str());
}

void ConfigProblems::wrong_type(const std::string& member) {
  report_wrong_config_member(member, path_);
  ++count_;
}

void ConfigProblems::missing(const std::string& member) {
  log_event(LOG_ERR, nullptr, "No member '%s' in config file: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str());
  ++count_;
}

void ConfigProblems::wrong_value(const std::string& member, const std::string& why) {
  log_event(LOG_ERR, nullptr, "Wrong value of member '%s' in config file: %s: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str(), why.c_str());
  ++count_;
}

void ConfigProblems::unreadable(const std::string& why) {
  log_event(LOG_ERR, nullptr, "Failed to load json file: %s: %s\n", printable_text(path_).c_str(), why.c_str());
  ++count_;
}

void ConfigProblems::unknown(const std::string& member) {
  log_event(LOG_WARNING, nullptr, "Unknown member '%s' in config file: %s: ignored\n", printable_text(member).c_str(),
            printable_text(path_).c_str());
  ++warnings_;
}

std::string json_quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}
