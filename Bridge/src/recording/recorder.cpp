/*
 * Ties the recorder's life to its DumpWriter: the constructor opens the path, push hands items on,
 * and stop closes the writer and reports its totals. After a failed open the writer accepts
 * nothing, so push needs no check of its own.
 */
#include "recording/recorder.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <cerrno>
#include <cstring>

JsonRecorder::JsonRecorder(std::string dump_path, const RecordingLimits& limits) : dump_path_(std::move(dump_path)) {
  opened_ = writer_.open(dump_path_, limits);
  if (!opened_) {
    // Read before the message is built, since those calls may change errno.
    const int error = errno;
    log_event(LOG_ERR, nullptr, "Filed to open the dump path %s: %s\n", printable_text(dump_path_).c_str(),
              std::strerror(error));
  }
}

JsonRecorder::~JsonRecorder() { stop(); }

void JsonRecorder::push(const std::string& tag, const std::string& payload, PayloadForm form) {
  writer_.push(tag, payload, form);
}

void JsonRecorder::stop() {
  // An explicit stop is followed by the destructor's, which must not print the totals twice.
  if (stopped_) return;
  stopped_ = true;
  const DumpWriter::Totals totals = writer_.close();
  if (totals.written == 0 && totals.dropped == 0) {
    log_event(LOG_INFO, nullptr, "Not found any avaliable messages to dump.\n");
    return;
  }
  log_event(LOG_INFO, nullptr, "Dump %ld items in JsonRecorder.\n", totals.written);
  if (totals.dropped == 0 && !totals.failed) {
    log_event(LOG_INFO, nullptr, "Dump json recorder items to %s\n", printable_text(dump_path_).c_str());
  } else {
    log_event(LOG_WARNING, nullptr, "Lost %ld recorder items: the dump %s is incomplete.\n", totals.dropped,
              printable_text(dump_path_).c_str());
  }
}
