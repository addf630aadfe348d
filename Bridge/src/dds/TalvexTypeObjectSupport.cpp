#include "dds/TalvexTypeObjectSupport.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObjectUtils.hpp>

#include <string>
#include <type_traits>

#include "dds/Talvex.h"

namespace Talvex {
namespace {

using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::Log;
using eprosima::fastdds::dds::RETCODE_BAD_PARAMETER;
using eprosima::fastdds::dds::RETCODE_OK;
using eprosima::fastdds::dds::ReturnCode_t;
using namespace eprosima::fastdds::dds::xtypes;

// The factory is a singleton, so all wrappers below share one registry, and a string type
// registered for one struct is found by the next.
ITypeObjectRegistry& registry() { return DomainParticipantFactory::get_instance()->type_object_registry(); }

// Queued as EPROSIMA_LOG_ERROR would, but with the registration function's own name as
// context: the description is built by one template for every struct.
void log_error(const char* function, const std::string& message) {
  // __FILE__ and __LINE__ expand here and are the same for every message; only `function` tells
  // which struct's registration failed.
  Log::QueueLog(message, Log::Context{__FILE__, __LINE__, function, "XTYPES_TYPE_REPRESENTATION"}, Log::Kind::Error);
}

template <class Struct>
void register_struct(TypeIdentifierPair& type_ids, const char* function);

// "anonymous_sequence_Talvex_DeviceStatus_unbounded" or, with a bound,
// "anonymous_sequence_Talvex_RobotJointState_256", as Fast DDS names the sequence.
template <class Element>
std::string sequence_name(std::size_t bound) {
  std::string element = Element::type_name;
  for (std::size_t at = element.find("::"); at != std::string::npos; at = element.find("::", at)) {
    element.replace(at, 2, "_");
  }
  return "anonymous_sequence_" + element + "_" + (bound == 0 ? std::string("unbounded") : std::to_string(bound));
}

// A small sequence's bound is one octet; a larger bound takes the large form.
ReturnCode_t register_sequence(const PlainCollectionHeader& header, std::size_t bound, const TypeIdentifier& element,
                               const std::string& type_name, TypeIdentifierPair& ids) {
  if (bound < 256) {
    const PlainSequenceSElemDefn definition = TypeObjectUtils::build_plain_sequence_s_elem_defn(
        header, static_cast<SBound>(bound), eprosima::fastcdr::external<TypeIdentifier>(new TypeIdentifier(element)));
    return TypeObjectUtils::build_and_register_s_sequence_type_identifier(definition, type_name, ids);
  }
  const PlainSequenceLElemDefn definition = TypeObjectUtils::build_plain_sequence_l_elem_defn(
      header, static_cast<LBound>(bound), eprosima::fastcdr::external<TypeIdentifier>(new TypeIdentifier(element)));
  return TypeObjectUtils::build_and_register_l_sequence_type_identifier(definition, type_name, ids);
}

// The identifiers of a member's type. Primitive types are known to every registry; the
// unbounded string type, a struct and a sequence are registered by their first user.
// False when they are unknown.
template <class Value>
bool member_type_ids(const char* member_name, TypeIdentifierPair& ids, const char* function) {
  if constexpr (is_struct<Value>::value) {
    register_struct<Value>(ids, function);
    return true;
  } else if constexpr (is_sequence<Value>::value) {
    using Element = typename Value::value_type;
    const std::string type_name = sequence_name<Element>(is_sequence<Value>::bound);
    if (registry().get_type_identifiers(type_name, ids) == RETCODE_OK) return true;
    TypeIdentifierPair element_ids;
    register_struct<Element>(element_ids, function);
    bool consistent = false;
    const TypeIdentifier& element = TypeObjectUtils::retrieve_complete_type_identifier(element_ids, consistent);
    if (!consistent) {
      log_error(function, std::string(member_name) + " Sequence element TypeIdentifier inconsistent.");
      return false;
    }
    // No element flags, as Fast DDS derives the sequence from the IDL.
    const PlainCollectionHeader header = TypeObjectUtils::build_plain_collection_header(EK_COMPLETE, 0);
    if (register_sequence(header, is_sequence<Value>::bound, element, type_name, ids) == RETCODE_BAD_PARAMETER) {
      log_error(function, type_name + " already registered in TypeObjectRegistry for a different type.");
    }
    return true;
  } else {
    const std::string type_name = MemberType<Value>::identifier_name;
    if (registry().get_type_identifiers(type_name, ids) == RETCODE_OK) return true;
    if constexpr (std::is_same_v<Value, std::string>) {
      const StringSTypeDefn definition = TypeObjectUtils::build_string_s_type_defn(0);
      if (TypeObjectUtils::build_and_register_s_string_type_identifier(definition, type_name, ids) ==
          RETCODE_BAD_PARAMETER) {
        log_error(function, type_name + " already registered in TypeObjectRegistry for a different type.");
      }
      return true;
    } else {
      log_error(function,
                std::string(member_name) + " Structure member TypeIdentifier unknown to TypeObjectRegistry.");
      return false;
    }
  }
}

// Appends one member; false (after logging) when its type cannot be described.
template <class Value>
bool add_member(std::uint32_t id, const char* name, CompleteStructMemberSeq& members, const char* function) {
  TypeIdentifierPair member_ids;
  if (!member_type_ids<Value>(name, member_ids, function)) return false;
  bool consistent = false;
  const TypeIdentifier& type_id = TypeObjectUtils::retrieve_complete_type_identifier(member_ids, consistent);
  // `consistent` is an output of the call above; without it the identifier must not go into the
  // description.
  if (!consistent) {
    log_error(function, std::string("Structure ") + name + " member TypeIdentifier inconsistent.");
    return false;
  }
  // The four false values make the member not optional, not must-understand, not a key and not
  // external. The missing key flag has to agree with compute_key in the type support, which
  // returns false.
  const StructMemberFlag flags =
      TypeObjectUtils::build_struct_member_flag(TryConstructFailAction::DISCARD, false, false, false, false);
  // `id` comes from the same for_each_member numbering that serialize and deserialize use, so the
  // described member ids match the ones on the wire.
  const CommonStructMember common = TypeObjectUtils::build_common_struct_member(id, flags, type_id);
  // Empty optionals say that the member carries no annotations.
  const eprosima::fastcdr::optional<AppliedBuiltinMemberAnnotations> builtin_annotations;
  const eprosima::fastcdr::optional<AppliedAnnotationSeq> custom_annotations;
  const CompleteMemberDetail detail =
      TypeObjectUtils::build_complete_member_detail(MemberName(name), builtin_annotations, custom_annotations);
  TypeObjectUtils::add_complete_struct_member(members, TypeObjectUtils::build_complete_struct_member(common, detail));
  return true;
}

// Fills `type_ids` from the registry or from a new registration. It returns nothing, so a failure
// shows only in the log.
template <class Struct>
void register_struct(TypeIdentifierPair& type_ids, const char* function) {
  const std::string type_name = Struct::type_name;
  // Makes repeated calls cheap and harmless: the second registration of a struct only looks up its
  // identifiers.
  if (registry().get_type_identifiers(type_name, type_ids) == RETCODE_OK) return;

  // APPENDABLE must agree with the type support, whose read_payload skips members that a newer
  // peer appended. The two false values mean not nested and no member ids hashed from names.
  const StructTypeFlag struct_flags =
      TypeObjectUtils::build_struct_type_flag(ExtensibilityKind::APPENDABLE, false, false);
  const eprosima::fastcdr::optional<AppliedBuiltinTypeAnnotations> builtin_annotations;
  const eprosima::fastcdr::optional<AppliedAnnotationSeq> custom_annotations;
  const CompleteTypeDetail detail =
      TypeObjectUtils::build_complete_type_detail(builtin_annotations, custom_annotations, type_name);
  // The empty TypeIdentifier stands for the base type: the struct has none.
  const CompleteStructHeader header = TypeObjectUtils::build_complete_struct_header(TypeIdentifier(), detail);

  CompleteStructMemberSeq members;
  bool described = true;
  for_each_member<Struct>([&](std::uint32_t id, const auto& member) {
    using Value = typename std::decay_t<decltype(member)>::value_type;
    // The order of the && matters: once a member has failed, add_member is no longer called, so
    // just the first failure is logged.
    described = described && add_member<Value>(id, member.name, members, function);
  });
  // A partial member list would describe a different struct, so nothing is registered under this
  // name.
  if (!described) return;

  const CompleteStructType struct_type = TypeObjectUtils::build_complete_struct_type(struct_flags, header, members);
  if (TypeObjectUtils::build_and_register_struct_type_object(struct_type, type_name, type_ids) ==
      RETCODE_BAD_PARAMETER) {
    log_error(function, type_name + " already registered in TypeObjectRegistry for a different type.");
  }
}

}  // namespace

// Each under its own name, which its registration errors carry.
#define TALVEX_DEFINE_TYPE_IDENTIFIER(Struct)                                \
  void register_##Struct##_type_identifier(TypeIdentifierPair& type_ids) { \
    register_struct<Struct>(type_ids, __func__);                           \
  }
TALVEX_STRUCTS(TALVEX_DEFINE_TYPE_IDENTIFIER)
#undef TALVEX_DEFINE_TYPE_IDENTIFIER

void register_Talvex_type_objects() {
  TypeIdentifierPair type_ids;
#define TALVEX_REGISTER_TYPE_OBJECT(Struct) register_##Struct##_type_identifier(type_ids);
  TALVEX_STRUCTS(TALVEX_REGISTER_TYPE_OBJECT)
#undef TALVEX_REGISTER_TYPE_OBJECT
}

}  // namespace Talvex
