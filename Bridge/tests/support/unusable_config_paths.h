#pragma once
// Paths that name no configuration file, made in a test's folder, each with the reason
// the bridge and its check give for refusing it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

struct UnusableConfigPath {
  std::string path;
  std::string why;
};

// A device that never ends, a FIFO without a writer, a directory, and a file one byte
// beyond the bound; empty when the FIFO or the file cannot be made.
inline std::vector<UnusableConfigPath> unusable_config_paths(const std::string& folder) {
  const std::string fifo = folder + "/config.fifo";
  const std::string large = folder + "/large.json";
  const int file = open(large.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  const bool made = mkfifo(fifo.c_str(), 0600) == 0 && file >= 0 && ftruncate(file, 16 * 1024 * 1024 + 1) == 0;
  if (file >= 0) close(file);
  if (!made) return {};
  return {{"/dev/zero", "not a regular file (a character device)"},
          {fifo, "not a regular file (a FIFO)"},
          {folder, "not a regular file (a directory)"},
          {large, "larger than 16 MiB (16777217 bytes)"}};
}

}  // namespace test_support
