#pragma once
// The members the bridge reads, by where they stand in the configuration. Any other
// member (a typo such as "request_frq" or "topic_prefx") would be ignored without a
// word, and a typo can change what the bridge does (a poller without its rate), so it
// is reported with the known member it is closest to: the configuration check refuses
// it, start-up logs it once and runs on. New members get a row in the table of
// config_members.cpp, and the same row in the table of members in docs/configuration.md
// (config_members_doc_test compares the two).

#include <json/json.h>

#include <string>
#include <vector>

class ConfigProblems;

// One row of the table, in the words of the table of members in docs/configuration.md.
struct DocumentedMember {
  std::string where;  // "top level", "bridge_status", "device", "device of type IMU", "worker", "worker PVCStateWorker"
  std::string name;
  std::string value_kind;  // integer, text, boolean, object or list
  std::string default_value;
  std::string description;
};

// Every row of the table, in its order.
std::vector<DocumentedMember> documented_members();

// Reports each member of `config` (an object) that no row knows: at the top level, in
// "bridge_status", in the device entries and in the worker entries. Entries of an
// unknown device type or worker name are left to the checks that refuse them.
void report_unknown_members(const Json::Value& config, ConfigProblems& problems);
