#pragma once
// A Json reply read as the workers of its request kind read it, for code that drives
// that kind's exchanges itself (the whole-robot worker): a flat object without a
// Json::Value, anything else through jsoncpp, and refused exactly when those workers
// refuse it.

#include "engine/fixed_documents.h"
#include "engine/message_mapping.h"
#include "engine/reply_check.h"

#include <string>

// Why the reply is refused, or nullptr; `response` read from it either way, as far as it goes.
template <class Response, class Request, class Fields>
const char* read_kind_reply(const Request& request, const std::string& bytes, const Fields& fields,
                            Response& response) {
  if (!fixed_response_from_reply(request, bytes, fields, response)) {
    const auto read = [&](const Json::Value& document) {
      return response_from_reply<Response>(request, document, fields);
    };
    if (const char* refused = read_reply_document(bytes, read, response)) return refused;
  }
  return unvouched_member(response, fields).key != nullptr ? "a value the bridge cannot vouch for" : nullptr;
}
