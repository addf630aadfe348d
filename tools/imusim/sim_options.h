#pragma once
// Command line of imusim.

#include "frame_encoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imusim {

struct SimOptions {
  double rate_hz = 100.0;         // writes per second
  uint64_t count = 0;             // frames to send; 0: until SIGINT or SIGTERM
  Bytes items = {0x91};           // payload item tags, in order
  ImuValues values;               // system_time_ms is that of frame 0
  uint64_t bad_crc_every = 0;     // frames 0, N, 2N, ... get a wrong CRC; 0: none
  uint32_t burst = 1;             // frames per write
  uint32_t split = 0;             // write in pieces of this many bytes; 0: whole
  uint32_t split_gap_ms = 2;      // pause between pieces
  uint32_t garbage = 0;           // junk bytes before each frame
  uint32_t linger_ms = 0;         // keep the port open after the last frame
  std::string write_times;        // file of when frames reached the line; empty: none
};

enum class ParseResult { Run, Help, Error };

// On Error, `error` holds a one-line reason.
ParseResult parse_options(int argc, char** argv, SimOptions& options, std::string& error);

std::string usage_text();

}  // namespace imusim
