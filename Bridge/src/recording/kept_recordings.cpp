/*
 * Renames the recording found at a dump path to a name that carries its start time, then deletes
 * the oldest such files until both a count and a byte bound hold. The directory listing is the
 * only record of what was kept, so the names kept_recording_path builds and the names kept_name
 * accepts must agree exactly. DumpWriter calls this before it opens its file, at the start and at
 * a roll-over, so that the old file has moved away before the path is written again.
 */
#include "recording/kept_recordings.h"

#include "base/log_event.h"
#include "base/printable_text.h"
#include "recording/recording_format.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

// Date, T, time, dot, nanoseconds and Z: 8 + 1 + 6 + 1 + 9 + 1 = 26. Changes together with
// utc_text and kept_name.
constexpr size_t kTimeLength = 26;  // "20260101T120000.250000000Z"

struct PathParts {
  std::string dir;   // with its final '/', or empty
  std::string stem;  // the file name up to its extension
  std::string ext;   // ".json", or empty
};

// The parts joined in order give the path back: "logs/traffic.json" splits into "logs/", "traffic"
// and ".json".
PathParts split(const std::string& path) {
  PathParts parts;
  const size_t slash = path.rfind('/');
  parts.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(parts.dir.size());
  const size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.ext = name.substr(dot);
  }
  return parts;
}

// 1500000000 gives "19700101T000001.500000000Z". The fraction is padded to nine digits, so that
// the texts have one length and sort by time.
std::string utc_text(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return text;
}

// Whether `name` is a kept recording's file name for these parts.
bool kept_name(const std::string& name, const PathParts& parts) {
  const std::string prefix = parts.stem + ".";
  // Checked first, as it keeps the compare and substr calls below inside the name. For
  // "traffic.json" a kept name has 8 + 26 + 5 = 39 characters.
  if (name.size() != prefix.size() + kTimeLength + parts.ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0) return false;
  const std::string time = name.substr(prefix.size(), kTimeLength);
  for (size_t i = 0; i < kTimeLength; ++i) {
    // '0' stands for any digit here.
    const char expected = i == 8 ? 'T' : i == 15 ? '.' : i == kTimeLength - 1 ? 'Z' : '0';
    if (expected == '0' ? (time[i] < '0' || time[i] > '9') : time[i] != expected) return false;
  }
  return true;
}

// When the recording started: its first item's time, or the file's last change when
// it holds no readable item.
std::int64_t start_time(const std::string& path, const struct stat& status) {
  std::ifstream in(path, std::ios::binary);
  RecordingReader reader(in);
  RecordedItem first;
  if (reader.next(first)) return first.timestamp;
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

long remove_oldest(const std::string& path, std::uint64_t kept_bytes) {
  const PathParts parts = split(path);
  long removed = 0;
  DIR* dir = opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (dir == nullptr) return removed;
  // Gathered before anything is removed, so that the directory is not changed while it is being
  // read.
  std::vector<std::string> kept;
  while (const dirent* entry = readdir(dir)) {
    if (kept_name(entry->d_name, parts)) kept.push_back(entry->d_name);
  }
  closedir(dir);
  // The time in the name sorts as text.
  std::sort(kept.begin(), kept.end());
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const std::string& name : kept) {
    struct stat status {};
    const std::uint64_t size =
        stat((parts.dir + name).c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    sizes.push_back(size);
    total += size;
  }
  // With the default limits the bound is 3 GiB: of four kept files of 1 GiB the oldest goes, and
  // the 3 GiB left are not above the bound. With a bound of 0 even the recording just renamed is
  // removed.
  const auto too_many = [&](size_t removed_so_far) {
    return kept.size() - removed_so_far > static_cast<size_t>(kKeptRecordings) || total > kept_bytes;
  };
  for (size_t i = 0; i < kept.size() && too_many(i); ++i) {
    const std::string old = parts.dir + kept[i];
    if (unlink(old.c_str()) != 0) continue;
    total -= sizes[i];
    ++removed;
    log_event(LOG_INFO, nullptr, "Removed the oldest kept recording %s\n", printable_text(old).c_str());
  }
  return removed;
}

}  // namespace

std::string kept_recording_path(const std::string& path, std::int64_t start_ns) {
  const PathParts parts = split(path);
  return parts.dir + parts.stem + "." + utc_text(start_ns) + parts.ext;
}

long keep_previous_recording(const std::string& path, std::uint64_t kept_bytes) {
  struct stat status {};
  if (path.empty()) return 0;
  if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    // On a name clash this moves on by one nanosecond at a time, so the name may lie slightly
    // after the first item's time.
    std::int64_t start = start_time(path, status);
    std::string kept = kept_recording_path(path, start);
    // Never over another kept recording.
    while (access(kept.c_str(), F_OK) == 0) kept = kept_recording_path(path, ++start);
    if (rename(path.c_str(), kept.c_str()) != 0) {
      const int error = errno;
      log_event(LOG_WARNING, nullptr, "Cannot keep the previous recording %s: %s\n", printable_text(path).c_str(),
                std::strerror(error));
    } else {
      log_event(LOG_INFO, nullptr, "Kept the previous recording as %s\n", printable_text(kept).c_str());
    }
  }
  // Also without a file to keep: the bound may be smaller than in the last run.
  return remove_oldest(path, kept_bytes);
}
