#include "recorder.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <fstream>

std::int64_t get_current_timestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JsonRecorder::JsonRecorder(std::string dump_path) : dump_path_(std::move(dump_path)) {}

JsonRecorder::~JsonRecorder() { stop(); }

void JsonRecorder::push(const std::string& tag, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is taken under the lock so that timestamps follow the list order.
  items_.emplace_back(tag, payload, get_current_timestamp());
}

void JsonRecorder::stop() {
  if (items_.empty()) {
    printf("Not found any avaliable messages to dump.\n");
    return;
  }
  printf("Dump %ld items in JsonRecorder.\n", static_cast<long>(items_.size()));
  Json::Value all(Json::arrayValue);
  for (const auto& [tag, payload, timestamp] : items_) {
    Json::Value item(Json::arrayValue);
    item.append(tag);
    item.append(payload);
    item.append(Json::Value(static_cast<Json::Int64>(timestamp)));
    all.append(std::move(item));
  }
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  const std::string text = writer.write(all);
  std::ofstream out(dump_path_, std::ios::out | std::ios::binary | std::ios::trunc);
  if (out.is_open()) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    printf("Dump json recorder items to %s\n", dump_path_.c_str());
  } else {
    printf("Filed to open the dump path %s\n", dump_path_.c_str());
  }
}
