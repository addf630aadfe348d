/*
 * Loads a middleware's XML configuration and looks for settings that would let traffic off the
 * loopback interface. Each checker returns the first reason it finds, so the order of the checks
 * decides which one is reported, and an empty string means none was found. The lookup helpers
 * accept a null element and pass on null or nothing. A missing setting therefore reads as empty
 * text and fails the comparison with the required value, just as a wrong one does.
 */
#include "loopback_profiles.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace test_support {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// An IPv4 address on 127.0.0.0/8, optionally followed by ":port".
bool is_loopback_address(std::string text) {
  text = text.substr(0, text.find(':'));
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string text_of(const XMLElement* element) {
  return element != nullptr && element->GetText() != nullptr ? element->GetText() : "";
}

// Follows the first child of each name, one level per name. A missing step gives null, which
// text_of and children accept, so callers need no checks in between.
const XMLElement* path_of(const XMLElement* element, const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (element == nullptr) return nullptr;
    element = element->FirstChildElement(name);
  }
  return element;
}

// Direct children only, in document order; a null parent gives an empty list.
std::vector<const XMLElement*> children(const XMLElement* parent, const char* name) {
  std::vector<const XMLElement*> found;
  if (parent == nullptr) return found;
  for (const XMLElement* e = parent->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name)) {
    found.push_back(e);
  }
  return found;
}

// Every element below `root`, depth first.
void each_element(const XMLElement* root, const std::function<void(const XMLElement*)>& visit) {
  for (const XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    visit(e);
    each_element(e, visit);
  }
}

// The first element below `root` that `bad` describes, as that description.
std::string first_problem(const XMLElement* root, const std::function<std::string(const XMLElement*)>& bad) {
  std::string problem;
  each_element(root, [&](const XMLElement* e) {
    // The walk itself goes on to the end, but bad is no longer called once a problem is set, so
    // the first one in document order is kept.
    if (problem.empty()) problem = bad(e);
  });
  return problem;
}

// The document owns its elements, so callers keep it alive for as long as they use pointers into
// it.
bool load(XMLDocument& document, const std::string& path, std::string& problem) {
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    problem = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace

std::string fastdds_profile_leaves_loopback(const std::string& path) {
  XMLDocument document;
  std::string problem;
  if (!load(document, path, problem)) return problem;
  // <profiles> must be a direct child of the root element; a file whose root is <profiles> itself
  // is refused.
  const XMLElement* profiles = path_of(document.RootElement(), {"profiles"});
  if (profiles == nullptr) return "no <profiles> in " + path;

  problem = first_problem(document.RootElement(), [](const XMLElement* e) -> std::string {
    const std::string name = e->Name();
    // Leaving out the first letter matches both "multicast" and "Multicast" inside longer names.
    // An element without child elements names no locator and passes.
    if (name.find("ulticast") != std::string::npos && e->FirstChildElement() != nullptr) {
      return "a multicast locator in <" + name + ">";
    }
    // An empty <address> is refused too, since empty text is not a loopback address.
    if (name == "address" && !is_loopback_address(text_of(e))) return "address " + text_of(e) + " is not loopback";
    if (name == "interface" && text_of(e) != "lo") return "interface " + text_of(e) + " is not lo";
    if (name == "tcpv4" || name == "tcpv6" || name == "udpv6") return "a <" + name + "> locator";
    return "";
  });
  if (!problem.empty()) return problem;

  std::set<std::string> loopback_transports;
  for (const XMLElement* descriptor : children(path_of(profiles, {"transport_descriptors"}), "transport_descriptor")) {
    const std::string id = text_of(descriptor->FirstChildElement("transport_id"));
    // Other transport types are passed over, not refused here: they matter only if a participant
    // uses one, and then its id is missing from the set.
    if (text_of(descriptor->FirstChildElement("type")) != "UDPv4") continue;
    const XMLElement* allowed = descriptor->FirstChildElement("interfaceWhiteList");
    // Fast DDS takes an empty white list to mean every interface, so at least one entry is
    // required. The <address> and <interface> values in it were already checked by the walk above.
    if (allowed != nullptr && allowed->FirstChildElement() != nullptr) loopback_transports.insert(id);
  }
  const auto participants = children(profiles, "participant");
  if (participants.empty()) return "no participant profile";
  for (const XMLElement* participant : participants) {
    const std::string name = participant->Attribute("profile_name") ? participant->Attribute("profile_name") : "";
    const XMLElement* rtps = participant->FirstChildElement("rtps");
    // Fast DDS uses its built-in transports unless told otherwise, so leaving the element out is
    // refused as well.
    if (text_of(path_of(rtps, {"useBuiltinTransports"})) != "false") {
      return "participant " + name + " keeps the built-in transports";
    }
    const auto transports = children(path_of(rtps, {"userTransports"}), "transport_id");
    if (transports.empty()) return "participant " + name + " has no transport";
    for (const XMLElement* transport : transports) {
      // Also catches an id for which the file has no descriptor.
      if (loopback_transports.count(text_of(transport)) == 0) {
        return "transport " + text_of(transport) + " is not UDPv4 limited to loopback";
      }
    }
  }
  return "";
}

std::string cyclonedds_config_leaves_loopback(const std::string& path) {
  XMLDocument document;
  std::string problem;
  if (!load(document, path, problem)) return problem;
  const XMLElement* root = document.RootElement();
  if (std::strcmp(root->Name(), "CycloneDDS") != 0) return "no <CycloneDDS> in " + path;

  const auto domains = children(root, "Domain");
  if (domains.empty()) return "no <Domain>";
  for (const XMLElement* domain : domains) {
    const XMLElement* general = domain->FirstChildElement("General");
    // Leaving the setting out counts as allowed; only an explicit "false" passes.
    if (text_of(path_of(general, {"AllowMulticast"})) != "false") return "multicast is allowed";
    // This element would choose an interface outside <Interfaces>, past the checks below, so its
    // mere presence is refused.
    if (path_of(general, {"NetworkInterfaceAddress"}) != nullptr) return "a <NetworkInterfaceAddress>";
    const XMLElement* interfaces = path_of(general, {"Interfaces"});
    if (interfaces == nullptr || interfaces->FirstChildElement() == nullptr) return "no network interface chosen";
    for (const XMLElement* e = interfaces->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
      const char* name = e->Attribute("name");
      const char* address = e->Attribute("address");
      // An entry must be a <NetworkInterface> with either the name "lo" or a loopback address.
      // Giving both, or neither, is refused.
      const bool loopback = std::strcmp(e->Name(), "NetworkInterface") == 0 &&
                            ((name != nullptr && std::strcmp(name, "lo") == 0 && address == nullptr) ||
                             (name == nullptr && address != nullptr && is_loopback_address(address)));
      if (!loopback) return "an interface other than lo";
    }
    const auto peers = children(path_of(domain, {"Discovery", "Peers"}), "Peer");
    // With multicast off, discovery depends on the listed peers, so an empty list would leave the
    // participants unable to find each other.
    if (peers.empty()) return "no discovery peer";
    for (const XMLElement* peer : peers) {
      const char* address = peer->Attribute("address");
      if (address == nullptr || !is_loopback_address(address)) {
        return "peer " + std::string(address != nullptr ? address : "") + " is not loopback";
      }
    }
  }
  return "";
}

}  // namespace test_support
