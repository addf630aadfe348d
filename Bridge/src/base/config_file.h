#pragma once
// Reading the configuration file without trusting what the path names: a FIFO without
// a writer, a device that never ends (/dev/zero) or a runaway file must neither block
// the bridge nor fill its memory.

#include <cstddef>
#include <string>

// The largest configuration file read.
constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The whole text of the regular file at `path`, a byte 0xFF like any other. False, with
// the reason in `error`, when it cannot be opened or read (the system's reason), is not
// a regular file ("not a regular file (a FIFO)"), or holds more than kMaxConfigFileBytes.
// Never waits for a writer or a device.
bool read_config_file(const std::string& path, std::string& text, std::string& error);
