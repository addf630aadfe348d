/*
 * Finds rows of kWireForms by name, gives their index and lists their names for messages.
 */
#include "devices/wire_form.h"

#include "base/config_problems.h"

const WireForm* wire_form_named(const std::string& name) {
  for (const WireForm& form : kWireForms) {
    if (name == form.name) return &form;
  }
  return nullptr;
}

// The index is a pointer distance, so `form` must be the table's own row, not a copy.
size_t wire_form_index(const WireForm& form) { return static_cast<size_t>(&form - kWireForms); }

std::string wire_form_choice() {
  std::string choice = "neither";
  const char* joint = " ";
  for (const WireForm& form : kWireForms) {
    choice += joint + json_quoted(form.name);
    joint = " nor ";
  }
  return choice;
}
