#pragma once
// recording/ is the traffic recorder: the recorder the devices push to, the writer
// thread and the dump file behind it, the dump format (which dumpview reads too) and
// the keeping of earlier recordings. It uses base/ only.
//
// Traffic recorder: devices push every request and reply; each item is streamed into
// the dump file as it comes, which holds one JSON array once the recorder is stopped.

#include "base/wall_clock.h"
#include "recording/dump_writer.h"
#include "recording/recording_format.h"

#include <string>

class MessageRecorder {
 public:
  virtual ~MessageRecorder() = default;
  virtual void push(const std::string& tag, const std::string& payload, PayloadForm form) = 0;
  // A text payload.
  void push(const std::string& tag, const std::string& payload) { push(tag, payload, PayloadForm::Text); }
};

class JsonRecorder : public MessageRecorder {
 public:
  // Keeps the file already at the dump path (see kept_recordings.h), then opens the
  // path at once: when it cannot be opened, that is printed now and the recorder
  // records nothing.
  explicit JsonRecorder(std::string dump_path, const RecordingLimits& limits = {});
  ~JsonRecorder() override;

  using MessageRecorder::push;
  // Never waits on the disk; callable from any thread.
  void push(const std::string& tag, const std::string& payload, PayloadForm form) override;
  // Writes what is still queued, closes the dump and prints what it holds. Runs from
  // the destructor once no device can push any more; later calls do nothing.
  void stop();

  const std::string& path() const { return dump_path_; }
  // Whether the dump path could be opened.
  bool opened() const { return opened_; }
  DumpWriter::Totals so_far() { return writer_.so_far(); }

 private:
  std::string dump_path_;
  DumpWriter writer_;
  bool opened_ = false;
  bool stopped_ = false;
};
