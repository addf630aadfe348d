/*
 * Turns IDL struct declarations into run-time types, and samples of those types into text and
 * back. Data passes in two stages: read_idl parses declarations into plain name and type strings,
 * then build_dynamic_type and idl_type call each other to resolve those strings, nested structs
 * included, into Fast DDS types. The text functions need no IDL: to_text and from_text ask the
 * sample itself for each member's kind and recurse into structs and sequences. No state is kept
 * between calls apart from a constant table of primitive names, so the map from read_idl has to be
 * handed on to every build.
 */
#include "idl_types.h"

#include <fastdds/dds/core/Types.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicDataFactory.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicTypeBuilder.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicTypeBuilderFactory.hpp>
#include <fastdds/dds/xtypes/dynamic_types/MemberDescriptor.hpp>
#include <fastdds/dds/xtypes/dynamic_types/TypeDescriptor.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace idl_peer {

using namespace eprosima::fastdds::dds;

namespace {

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // All-blank text has to leave here, since substr with npos as its start would throw.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Resolves a member's type string in the order string, primitive, sequence, struct. A name that
// fits none of them gives null, which build_dynamic_type passes on, so one unknown member type
// voids the whole enclosing struct.
DynamicType::_ref_type idl_type(const std::string& name, const std::string& module,
                                const std::map<std::string, IdlStruct>& structs) {
  auto* factory = DynamicTypeBuilderFactory::get_instance().get();
  if (name == "string") return factory->create_string_type(static_cast<uint32_t>(LENGTH_UNLIMITED))->build();
  // Each kind listed here has its own case in both to_text and from_text. A primitive added only
  // here would print as an empty value and be refused when read back.
  static const std::map<std::string, TypeKind> primitives = {
      {"boolean", TK_BOOLEAN}, {"float", TK_FLOAT32}, {"long", TK_INT32},
      {"unsigned long", TK_UINT32}, {"unsigned long long", TK_UINT64}};
  if (auto found = primitives.find(name); found != primitives.end()) return factory->get_primitive_type(found->second);
  std::smatch sequence;
  // The element has to be a one-word name and the bound is optional: "sequence<Item, 4>" gives
  // element Item and bound 4, "sequence<Item>" an unbounded sequence.
  if (std::regex_match(name, sequence, std::regex(R"(sequence\s*<\s*(\w+)\s*(?:,\s*(\d+)\s*)?>)"))) {
    DynamicType::_ref_type element = idl_type(sequence[1], module, structs);
    if (!element) return nullptr;
    const uint32_t bound =
        sequence[2].matched ? static_cast<uint32_t>(std::stoul(sequence[2])) : static_cast<uint32_t>(LENGTH_UNLIMITED);
    return factory->create_sequence_type(element, bound)->build();
  }
  // Struct names are written without their module in member declarations but keyed with it in
  // `structs`, so the enclosing struct's module is put in front.
  auto nested = structs.find(module + "::" + name);
  return nested == structs.end() ? nullptr : build_dynamic_type(nested->second, structs);
}

// The id must belong to a member of `data`, because the descriptor's type is used unchecked;
// from_text rules out MEMBER_ID_INVALID first.
TypeKind member_kind(DynamicData::_ref_type& data, MemberId id) {
  MemberDescriptor::_ref_type descriptor{traits<MemberDescriptor>::make_shared()};
  data->get_descriptor(descriptor, id);
  return descriptor->type()->get_kind();
}

// The parts of `text` between separators that stand outside any braces or brackets.
std::vector<std::string> split_outside(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  // With ';' as separator, "a=1;b={c=2;d=3}" gives "a=1" and "b={c=2;d=3}": the inner ';' is met
  // at depth 1 and stays in its part.
  int depth = 0;
  for (const char c : text) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == separator && depth == 0) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // Empty text gives no parts and a final separator adds none, but an empty part between two
  // separators is kept, and from_text refuses it for want of a '='.
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// "{text}" without its brackets, or nothing when `text` is not so enclosed.
bool unwrap(const std::string& text, char open, char close, std::string& inner) {
  // The size test comes first because front and back may not be called on an empty string. "{}"
  // passes and leaves `inner` empty.
  if (text.size() < 2 || text.front() != open || text.back() != close) return false;
  inner = text.substr(1, text.size() - 2);
  return true;
}

}  // namespace

std::map<std::string, IdlStruct> read_idl(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  // Line comments go first so that a brace, semicolon or struct inside one can't mislead the
  // patterns below. The matches point into `text`, which must therefore stay alive and unchanged
  // until the loop ends.
  const std::string text = std::regex_replace(content.str(), std::regex("//[^\n]*"), "");

  std::smatch module;
  std::map<std::string, IdlStruct> structs;
  // The first module found qualifies every struct of the file. An unreadable file leaves `text`
  // empty and returns here too.
  if (!std::regex_search(text, module, std::regex(R"(module\s+(\w+))"))) return structs;
  // A body runs to the first closing brace, so declarations can't contain braces themselves. The
  // annotation is captured only as a bare word directly before "struct", as in "@final struct".
  const std::regex struct_pattern(R"((?:@(\w+)\s+)?struct\s+(\w+)\s*\{([^}]*)\})");
  for (std::sregex_iterator it(text.begin(), text.end(), struct_pattern), end; it != end; ++it) {
    IdlStruct description;
    description.extensibility = (*it)[1];
    description.name = module[1].str() + "::" + (*it)[2].str();
    std::stringstream body((*it)[3].str());
    for (std::string declaration; std::getline(body, declaration, ';');) {
      declaration = trim(declaration);
      if (declaration.empty()) continue;
      // The last blank parts type from name, as a type may hold blanks itself: "unsigned long
      // count" splits into "unsigned long" and "count". Runs of blanks in the type are then
      // reduced to one, since idl_type looks it up by exact spelling.
      const auto blank = declaration.find_last_of(" \t\n");
      description.members.emplace_back(
          std::regex_replace(trim(declaration.substr(0, blank)), std::regex(R"(\s+)"), " "),
          declaration.substr(blank + 1));
    }
    structs[description.name] = description;
  }
  return structs;
}

DynamicType::_ref_type build_dynamic_type(const IdlStruct& description, const std::map<std::string, IdlStruct>& structs) {
  TypeDescriptor::_ref_type type_descriptor{traits<TypeDescriptor>::make_shared()};
  type_descriptor->kind(TK_STRUCTURE);
  type_descriptor->name(description.name);
  // Anything but "final" or "mutable", a missing annotation included, counts as appendable.
  type_descriptor->extensibility_kind(description.extensibility == "final"     ? ExtensibilityKind::FINAL
                                      : description.extensibility == "mutable" ? ExtensibilityKind::MUTABLE
                                                                               : ExtensibilityKind::APPENDABLE);
  DynamicTypeBuilder::_ref_type builder = DynamicTypeBuilderFactory::get_instance()->create_type(type_descriptor);
  // Members are added in declaration order, which fixes their order in the serialized sample and
  // so has to match the other side's.
  for (const auto& [type, name] : description.members) {
    MemberDescriptor::_ref_type member{traits<MemberDescriptor>::make_shared()};
    member->name(name);
    member->type(idl_type(type, description.name.substr(0, description.name.find("::")), structs));
    if (!member->type() || builder->add_member(member) != RETCODE_OK) return nullptr;
  }
  return builder->build();
}

std::string to_text(const DynamicData::_ref_type& data) {
  // Copies the reference, not the data: the loans below are taken on the caller's own sample, and
  // each is returned before the next member is visited.
  DynamicData::_ref_type sample = data;
  std::string text;
  for (uint32_t index = 0; index < sample->get_item_count(); ++index) {
    const MemberId id = sample->get_member_id_at_index(index);
    MemberDescriptor::_ref_type descriptor{traits<MemberDescriptor>::make_shared()};
    sample->get_descriptor(descriptor, id);
    std::string value;
    // Filled only by the float case; while it stays empty, the check after the switch leaves
    // `value` alone. Nine digits bring a 32-bit float back exactly, so 0.1 prints as 0.100000001.
    char number[64] = "";
    switch (descriptor->type()->get_kind()) {
      case TK_STRING8:
        sample->get_string_value(value, id);
        break;
      case TK_BOOLEAN: {
        bool flag = false;
        sample->get_boolean_value(flag, id);
        value = flag ? "1" : "0";
        break;
      }
      case TK_FLOAT32: {
        float real = 0;
        sample->get_float32_value(real, id);
        snprintf(number, sizeof number, "%.9g", static_cast<double>(real));
        break;
      }
      case TK_INT32: {
        int32_t integer = 0;
        sample->get_int32_value(integer, id);
        value = std::to_string(integer);
        break;
      }
      case TK_UINT32: {
        uint32_t integer = 0;
        sample->get_uint32_value(integer, id);
        value = std::to_string(integer);
        break;
      }
      case TK_UINT64: {
        uint64_t integer = 0;
        sample->get_uint64_value(integer, id);
        value = std::to_string(integer);
        break;
      }
      case TK_STRUCTURE: {
        DynamicData::_ref_type nested = sample->loan_value(id);
        value = "{" + to_text(nested) + "}";
        sample->return_loaned_value(nested);
        break;
      }
      case TK_SEQUENCE: {
        DynamicData::_ref_type sequence = sample->loan_value(id);
        for (uint32_t item = 0; item < sequence->get_item_count(); ++item) {
          DynamicData::_ref_type element = sequence->loan_value(sequence->get_member_id_at_index(item));
          value += (item == 0 ? "{" : ",{") + to_text(element) + "}";
          sequence->return_loaned_value(element);
        }
        value = "[" + value + "]";
        sample->return_loaned_value(sequence);
        break;
      }
    }
    if (number[0] != '\0') value = number;
    text += (index == 0 ? "" : ";") + descriptor->name().to_string() + "=" + value;
  }
  return text;
}

// Members not named in `text` keep the value they had, and empty text succeeds without setting
// any. Fields are applied one by one, so after a false return those before the bad one are already
// set.
bool from_text(const std::string& text, DynamicData::_ref_type& data) {
  for (const std::string& field : split_outside(text, ';')) {
    // The first '=' ends the name, so a nested value such as "{c=2}" keeps its own.
    const auto equals = field.find('=');
    if (equals == std::string::npos) return false;
    const MemberId id = data->get_member_id_by_name(field.substr(0, equals));
    if (id == MEMBER_ID_INVALID) return false;
    const std::string value = field.substr(equals + 1);
    std::string inner;
    // Stays an error for a member kind without a case below, which makes the call fail instead of
    // skipping the field.
    ReturnCode_t result = RETCODE_BAD_PARAMETER;
    switch (member_kind(data, id)) {
      case TK_STRING8:
        result = data->set_string_value(id, value);
        break;
      case TK_BOOLEAN:
        result = data->set_boolean_value(id, value == "1");
        break;
      case TK_FLOAT32:
        result = data->set_float32_value(id, std::strtof(value.c_str(), nullptr));
        break;
      case TK_INT32:
        result = data->set_int32_value(id, static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10)));
        break;
      case TK_UINT32:
        result = data->set_uint32_value(id, static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
        break;
      case TK_UINT64:
        result = data->set_uint64_value(id, std::strtoull(value.c_str(), nullptr, 10));
        break;
      case TK_STRUCTURE: {
        if (!unwrap(value, '{', '}', inner)) return false;
        DynamicData::_ref_type nested = data->loan_value(id);
        const bool filled = from_text(inner, nested);
        // The loan goes back before `filled` is checked, so a bad nested text doesn't leave the
        // member on loan.
        result = data->return_loaned_value(nested);
        if (!filled) return false;
        break;
      }
      case TK_SEQUENCE: {
        if (!unwrap(value, '[', ']', inner)) return false;
        MemberDescriptor::_ref_type descriptor{traits<MemberDescriptor>::make_shared()};
        data->get_descriptor(descriptor, id);
        // The element type is read from the sequence's own type descriptor, because each new
        // element is created separately and then set into the sequence by index.
        TypeDescriptor::_ref_type sequence_type{traits<TypeDescriptor>::make_shared()};
        descriptor->type()->get_descriptor(sequence_type);
        DynamicData::_ref_type sequence = data->loan_value(id);
        uint32_t item = 0;
        bool filled = true;
        for (const std::string& element_text : split_outside(inner, ',')) {
          std::string element_fields;
          DynamicData::_ref_type element =
              DynamicDataFactory::get_instance()->create_data(sequence_type->element_type());
          // After the first failure the && chain skips the remaining elements, and the loop still
          // ends normally so that the loan is returned. For "[{a=1},{a=2}]" the elements go to
          // indexes 0 and 1.
          filled = filled && unwrap(element_text, '{', '}', element_fields) && from_text(element_fields, element) &&
                   sequence->set_complex_value(item++, element) == RETCODE_OK;
        }
        result = data->return_loaned_value(sequence);
        if (!filled) return false;
        break;
      }
    }
    if (result != RETCODE_OK) return false;
  }
  return true;
}

}  // namespace idl_peer
