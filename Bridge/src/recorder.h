#pragma once
// Traffic recorder: devices push every request and reply; the whole list is written
// to the dump file as one JSON line when the last holder lets go.

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// Wall-clock nanoseconds since the Unix epoch.
std::int64_t get_current_timestamp();

class MessageRecorder {
 public:
  virtual ~MessageRecorder() = default;
  virtual void push(const std::string& tag, const std::string& payload) = 0;
};

class JsonRecorder : public MessageRecorder {
 public:
  explicit JsonRecorder(std::string dump_path);
  ~JsonRecorder() override;

  void push(const std::string& tag, const std::string& payload) override;
  // Writes the dump; runs from the destructor once no device can push any more.
  void stop();

 private:
  std::string dump_path_;
  std::mutex mutex_;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> items_;
};
