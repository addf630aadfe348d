#pragma once
// The IMU's newest good frame, kept where any thread can copy it without touching the
// line or waiting for an exchange: whatever reads the line stores each good frame it
// takes off it, and a reader copies the whole of it at once, never half of one frame
// and half of the next. It is only as fresh as the reads of the line; nothing here
// reads it.
//
// `arrival` is the earliest the frame can have come in (the start of the read before
// the one that took it off the line), so that an age computed from it is never less
// than the frame's true age.

#include "devices/imu_frame.h"

#include <cstdint>
#include <mutex>
#include <optional>

struct ImuFrameSnapshot {
  imu_packet_91 packet{};
  // Wall-clock nanoseconds.
  std::int64_t arrival = 0;
};

class NewestImuFrame {
 public:
  void store(const imu_packet_91& packet, std::int64_t arrival) {
    std::lock_guard<std::mutex> lock(mutex_);
    newest_ = ImuFrameSnapshot{packet, arrival};
  }
  // Empty until a good frame came.
  std::optional<ImuFrameSnapshot> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ImuFrameSnapshot> newest_;
};
