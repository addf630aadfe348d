#pragma once
// A peer's own type support for the Talvex messages: it reads the struct declarations
// of an IDL file and builds Fast DDS dynamic types from them, independently of the
// bridge's type-support code. Samples travel as text, "name=value;name=value", where a
// struct member's value is "{name=value;...}" and a sequence's "[{...},{...}]" (texts
// themselves hold none of ";{}[]," then).

#include <fastdds/dds/xtypes/dynamic_types/DynamicData.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicType.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace idl_peer {

struct IdlStruct {
  std::string name;       // fully qualified, "Talvex::PVCStateRequest"
  std::string extensibility;  // the struct's annotation without "@", empty when none
  std::vector<std::pair<std::string, std::string>> members;  // {IDL type, name} in order
};

// Every struct of the file by full name; empty when the file cannot be read.
std::map<std::string, IdlStruct> read_idl(const std::string& path);

// A member whose type is another struct of the module, or a sequence of one, finds it
// in `structs`.
eprosima::fastdds::dds::DynamicType::_ref_type build_dynamic_type(const IdlStruct& description,
                                                                  const std::map<std::string, IdlStruct>& structs);

// "name=value;..." in member order: strings as they are, booleans 0/1, floats with 9
// significant digits, integers in decimal.
std::string to_text(const eprosima::fastdds::dds::DynamicData::_ref_type& data);
// Sets the members named in `text` (same form); false when one is unknown or malformed.
bool from_text(const std::string& text, eprosima::fastdds::dds::DynamicData::_ref_type& data);

}  // namespace idl_peer
