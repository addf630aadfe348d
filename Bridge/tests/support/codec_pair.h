#pragma once
// A worker's two JSON codecs side by side: the documents written with and without a
// Json::Value, and a reply read by the worker (its own reader first) and by jsoncpp
// alone. Shared by the table test and the fuzz target.

#include "engine/workers.h"

#include <cstring>
#include <string>
#include <tuple>

namespace codec_pair {

// The request's bytes through the document and the compact writer, and through the
// worker's own writer.
struct Texts {
  std::string document;
  std::string fixed;
};

template <class W>
Texts request_texts(W& worker, const typename W::Request& request) {
  Json::CompactWriter writer;
  return {writer.write(worker.message_to_request_json(request)), worker.message_to_request_text(request, writer)};
}

template <class W>
struct Reading {
  const char* refused = nullptr;
  typename W::Response response{};
};

// How one reply is read: by the worker as the engine reads it, by jsoncpp alone, and
// whether the worker's own reader took it.
template <class W>
struct Readings {
  Reading<W> worker;
  Reading<W> jsoncpp;
  bool fixed_taken = false;
};

template <class W>
Readings<W> read_both(W& worker, const std::string& reply) {
  typename W::Request request{};
  request.target = "Joint_1";
  Readings<W> readings;
  typename W::Response ignored{};
  readings.fixed_taken = worker.response_text_to_message(request, reply, ignored);
  readings.worker.refused = worker.read_json_reply(request, reply, readings.worker.response);
  readings.jsoncpp.refused = worker.read_json_document(request, reply, readings.jsoncpp.response);
  return readings;
}

inline bool same_value(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
template <class Value>
bool same_value(const Value& a, const Value& b) {
  return a == b;
}

// The same refusal, or the same response: source and every member of the reply table,
// reals bit for bit (the timestamps are the clock's).
template <class Mapping, class W>
bool same_reading(const Reading<W>& a, const Reading<W>& b) {
  if ((a.refused == nullptr) != (b.refused == nullptr)) return false;
  if (a.refused != nullptr) return std::strcmp(a.refused, b.refused) == 0;
  bool same = a.response.source == b.response.source;
  std::apply([&](const auto&... f) { ((same = same && same_value(a.response.*(f.member), b.response.*(f.member))), ...); },
             Mapping::reply_fields);
  return same;
}

}  // namespace codec_pair
