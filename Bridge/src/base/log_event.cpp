#include "base/log_event.h"

// Each entry carries the fields of the event, not the place in this file that sent it.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// JOURNAL_STREAM is "<device>:<inode>" of the stream the service manager connected to
// the journal; the descriptor is that stream only while it is still the same file (a
// program started from the service with other output inherits the variable).
bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char extra = 0;
  if (named == nullptr || std::sscanf(named, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

iovec field(const std::string& text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

bool send_to_journal(int priority, const char* device, const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  const std::string message = "MESSAGE=" + text.substr(0, end);
  const std::string level = "PRIORITY=" + std::to_string(priority);
  const std::string identifier = std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
  const bool named = device != nullptr && *device != '\0';
  const std::string device_field = named ? std::string("TALVEX_DEVICE=") + device : std::string();
  iovec fields[] = {field(message), field(level), field(identifier), field(device_field)};
  return sd_journal_sendv(fields, named ? 4 : 3) >= 0;
}

void write_event(FILE* stream, bool journal, int priority, const char* device, const char* format, va_list args) {
  if (!journal) {
    std::vfprintf(stream, format, args);
    return;
  }
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (!send_to_journal(priority, device, text)) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

void log_event(int priority, const char* device, const char* format, ...) {
  static const bool journal = is_journal_stream(STDOUT_FILENO);
  va_list args;
  va_start(args, format);
  write_event(stdout, journal, priority, device, format, args);
  va_end(args);
}

void log_event_stderr(int priority, const char* device, const char* format, ...) {
  static const bool journal = is_journal_stream(STDERR_FILENO);
  va_list args;
  va_start(args, format);
  write_event(stderr, journal, priority, device, format, args);
  va_end(args);
}
