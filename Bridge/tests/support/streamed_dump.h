#pragma once
// The recorder's dump file read while the bridge streams into it.

#include "recording/recording_format.h"
#include "sim_robot.h"

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

// Reads the dump at `path` again and again until `done(recording)` holds; false when it
// has not within ten seconds. `recording` is what was read last.
template <class Done>
bool wait_for_recording(const std::string& path, Done&& done, Recording& recording) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    recording = read_recording(read_file(path));
    if (done(recording)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits until the dump holds an item tagged `tag` whose payload contains `text`.
inline bool wait_for_recorded(const std::string& path, const std::string& tag, const std::string& text) {
  Recording recording;
  return wait_for_recording(
      path,
      [&](const Recording& r) {
        for (const RecordedItem& item : r.items) {
          if (item.tag == tag && item.payload.find(text) != std::string::npos) return true;
        }
        return false;
      },
      recording);
}

}  // namespace test_support
