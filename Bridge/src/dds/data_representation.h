#pragma once
// The encodings a writer of this system may write, by the names users give them in the
// configuration ("data_representation") and on bridgectl's command line.
//
// Readers always accept both. XCDR1 is what a Fast DDS program with default QoS reads
// and writes; XCDR2 is the only encoding other middlewares such as Cyclone DDS use for
// the bus's appendable types.

#include <fastdds/dds/core/policy/QosPolicies.hpp>

#include <optional>
#include <string>

namespace orvek::dds {

using eprosima::fastdds::dds::DataRepresentationId_t;

// The name a writer's encoding takes when nothing chooses one.
inline constexpr const char* kDefaultDataRepresentation = "XCDR1";

// The encoding called `name` (exactly, case included), or nothing.
std::optional<DataRepresentationId_t> data_representation_by_name(const std::string& name);

// "XCDR1 or XCDR2", for messages that list the accepted names.
std::string data_representation_choices();

}  // namespace orvek::dds
