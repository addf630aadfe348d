#pragma once
// Common bases of the typed DDS endpoints, so that owners can hold them without their
// message type.

namespace orvek::dds {

class Instance {
 public:
  virtual ~Instance() = 0;
};

inline Instance::~Instance() = default;

class Publisher : public Instance {};

class Subscriber : public Instance {};

}  // namespace orvek::dds
