#pragma once
// Members given twice in one object of the configuration. The JSON reader keeps the
// last of them and drops the others without a word, so that a second "J1" under
// "devices" would replace the first device and a second "workers" the first list.

#include <string>

class ConfigProblems;

// Reports each member of `text` that an object already has, as "devices/J1" or
// "workers/0/name", with the lines of both. `text` is one document that the reader
// has accepted.
void report_duplicate_members(const std::string& text, ConfigProblems& problems);
