#pragma once
// The request kinds of the bus, one per row of dds/request_kinds.h: names, default
// topic, message pair, request fields and the commands that run on them.

#include <memory>
#include <string>
#include <vector>

#include "dds/context.h"
#include "invocation.h"
#include "message_text.h"

namespace bridgectl {

// What a kind does with its own message pair.
class KindOperations {
 public:
  virtual ~KindOperations() = default;
  virtual std::vector<FieldInfo> request_fields() const = 0;
  virtual std::vector<FieldInfo> response_fields() const = 0;
  // Whether `text` sets field `name` of this kind's request.
  virtual FieldResult check_field(const std::string& name, const std::string& text) const = 0;
  virtual int call(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const = 0;
  virtual int echo(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const = 0;
  virtual int hz(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const = 0;
  virtual int pub(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const = 0;
};

struct Kind {
  std::string name;    // topic-style name, also the default topic after the prefix
  std::string worker;  // the bridge's worker class, accepted as a name as well
  std::shared_ptr<const KindOperations> operations;
};

const std::vector<Kind>& kinds();

// The kind called `name` (either of its names), or null.
const Kind* find_kind(const std::string& name);

}  // namespace bridgectl
