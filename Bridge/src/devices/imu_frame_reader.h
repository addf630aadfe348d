#pragma once
// The IMU's serial line read as a stream of frames, of which only the newest good
// one matters. The decoder lives as long as the reader, so a frame whose bytes
// arrive in two reads is still decoded; older frames are consumed unused. A line
// that hung up or failed is told apart from one that is only quiet.

#include "devices/imu_frame.h"

#include <cstdint>

class ImuFrameReader {
 public:
  struct Outcome {
    bool decoded = false;  // a good frame came in
    bool lost = false;     // the line hung up or failed: nothing more comes on this descriptor
    int error = 0;         // the failed read's errno; 0 for a hang-up
  };

  // Reads everything the line holds now without waiting for more (at most 128 KiB
  // a call). When a good frame came in, `newest` is the 0x91 packet of the last one,
  // all zero where that frame carried no 0x91 data. A frame with a value that is not
  // a finite number counts as bad.
  Outcome read_newest(int fd, imu_packet_91* newest);
  // Forgets a frame half read, for a line opened anew; the counts go on.
  void restart() { decoder_ = {}; }
  // What the reads so far saw of the line.
  struct LineCounts {
    std::uint64_t bytes = 0;
    // Frames refused: a wrong CRC or length, or a value that is not a finite number.
    std::uint64_t bad_frames = 0;
  };
  const LineCounts& line() const { return line_; }

 private:
  imu_frame_decoder decoder_{};
  LineCounts line_;
};
