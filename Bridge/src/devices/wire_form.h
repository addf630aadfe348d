#pragma once
// The wire forms of a UDP exchange, one row each: what names a form in a worker entry,
// the port member a device is reached on and its default, and how the recorder keeps
// the form's datagrams. Every place that deals in forms reads this table; how a worker
// speaks each form is its codec (WorkerImpl's WireCodec rows, engine/worker_impl.h).

#include "recording/recording_format.h"

#include <cstddef>
#include <string>

// Which form an exchange uses.
enum class UDPProtocol : int {
  Json = 1,
  FastBinary = 2,
};

struct WireForm {
  UDPProtocol protocol;
  // The worker entry's "protocol", compared exactly.
  const char* name;
  // The member, at the top level and copied into every device entry, of the device
  // port that the form's datagrams go to, and its value when the configuration has none.
  const char* port_member;
  int default_port;
  PayloadForm payload;
};

inline constexpr WireForm kWireForms[] = {
    {UDPProtocol::Json, "Json", "protocol_json_port", 2333, PayloadForm::Text},
    {UDPProtocol::FastBinary, "FastBinary", "protocol_fastbinary_port", 2335, PayloadForm::Binary},
};
inline constexpr size_t kWireFormCount = sizeof kWireForms / sizeof kWireForms[0];

// Row i is the form of value i + 1, so that an exchange finds its row without a search.
constexpr bool rows_in_value_order() {
  for (size_t i = 0; i < kWireFormCount; ++i) {
    if (static_cast<size_t>(kWireForms[i].protocol) != i + 1) return false;
  }
  return true;
}
static_assert(rows_in_value_order(), "kWireForms holds the forms in the order of their values, from 1");

// The row of the form; nullptr for a value of no row.
inline const WireForm* wire_form(UDPProtocol protocol) {
  const size_t index = static_cast<size_t>(protocol) - 1;
  return index < kWireFormCount ? &kWireForms[index] : nullptr;
}
// The row that a worker entry's "protocol" names; nullptr for any other text.
const WireForm* wire_form_named(const std::string& name);
// The row's place in kWireForms, for tables kept in the same order.
size_t wire_form_index(const WireForm& form);
// The forms' names as a refusal lists them: neither "Json" nor "FastBinary".
std::string wire_form_choice();
