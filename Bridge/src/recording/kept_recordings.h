#pragma once
// The recordings of earlier runs. Before a new recording is opened at a path, the file
// already there (the last run's recording, perhaps the only evidence of a crash) is kept
// beside it under the time it started: "traffic.json" becomes
// "traffic.20260101T120000.250000000Z.json" (UTC); a file that the recorder rolled over
// from is kept the same way. Only the newest kKeptRecordings kept files of a path stay,
// and only as many of those as fit in a bound of bytes; older ones are removed. Only
// regular, non-empty files are kept.

#include <cstdint>
#include <string>

constexpr int kKeptRecordings = 5;

// Keeps the file at `path` as described, then removes the oldest kept recordings until
// at most kKeptRecordings remain and they take at most `kept_bytes`, printing what it
// did. Returns the number of kept recordings removed.
long keep_previous_recording(const std::string& path, std::uint64_t kept_bytes);

// The name a recording of `path` that started at `start_ns` (nanoseconds since the
// epoch) is kept under.
std::string kept_recording_path(const std::string& path, std::int64_t start_ns);
