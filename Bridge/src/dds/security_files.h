#pragma once
// Checks, before a participant is created, the DDS Security set-up its QoS asks for, so
// that a process whose security cannot start says which file is wrong and why, and never
// runs on an open bus: Fast DDS itself runs without any security when the plugin
// properties are incomplete or misspelt, and names neither the file nor the cause for a
// bad certificate or signature.

#include <fastdds/rtps/attributes/PropertyPolicy.hpp>

#include <string>

namespace orvek::dds {

// Empty when `properties` hold no "dds.sec." property (security not asked for), or when
// they name the three built-in plugins and every file they give as "file://..." can be
// read and holds what it should: the CAs and the certificate within their validity, the
// certificate signed by the identity CA, the private key belonging to the certificate,
// the governance and permissions documents signed by the permissions CA. Otherwise one
// line naming the property or file and the cause. A private key that group or others may
// read or write, or that lies in a folder others may write, is refused with its chmod.
std::string security_problem(const eprosima::fastdds::rtps::PropertyPolicy& properties);

// The same for the participant QoS that Context::create starts from: the user's XML
// default profile (FASTDDS_DEFAULT_PROFILES_FILE), else the middleware's defaults.
std::string default_participant_security_problem();

// What of authentication, access control and encryption `properties` do not turn on,
// as "access control (dds.sec.access.plugin), encryption (dds.sec.crypto.plugin)";
// empty when all three are in force (security_problem says whether they can start).
std::string security_not_in_force(const eprosima::fastdds::rtps::PropertyPolicy& properties);
std::string default_participant_security_not_in_force();

// Whether `properties` put the participant's endpoints under access control, which may
// then refuse an endpoint its permissions do not grant.
bool access_control_in_force(const eprosima::fastdds::rtps::PropertyPolicy& properties);

}  // namespace orvek::dds
