#include "dds/data_representation.h"

#include <vector>

namespace orvek::dds {
namespace {

struct DataRepresentationName {
  const char* name;
  DataRepresentationId_t id;
};

// Every accepted name, the default first.
const std::vector<DataRepresentationName>& data_representation_names() {
  using namespace eprosima::fastdds::dds;
  static const std::vector<DataRepresentationName> names = {
      {"XCDR1", XCDR_DATA_REPRESENTATION},
      {"XCDR2", XCDR2_DATA_REPRESENTATION},
  };
  return names;
}

}  // namespace

std::optional<DataRepresentationId_t> data_representation_by_name(const std::string& name) {
  for (const DataRepresentationName& entry : data_representation_names()) {
    if (name == entry.name) return entry.id;
  }
  return std::nullopt;
}

std::string data_representation_choices() {
  std::string text;
  const auto& names = data_representation_names();
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name gets " or ", earlier ones ", ": two names give "XCDR1 or XCDR2", three would
    // give "A, B or C".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i].name;
  }
  return text;
}

}  // namespace orvek::dds
