// dumpview: prints the bridge's traffic dump one item a line, binary payloads in hex.
// Also reads the file a killed bridge left behind (no closing bracket, perhaps a last
// item cut short): it prints every complete item and says what was missing. The file
// is read as a stream, one item at a time, so a dump larger than memory can be viewed.
//
//   dumpview [--hex] [--device NAME]... [--from TIME] [--to TIME] FILE
//
// Each line: timestamp, tag, "text" or "hex", payload, separated by tabs. A payload is
// shown as text when it was recorded as text and is UTF-8 without control characters,
// otherwise (and always with --hex) as two lowercase hex digits a byte. --device keeps
// the items of the named devices, --from and --to those recorded in that time (both
// ends included); a TIME is nanoseconds since the Unix epoch, as the lines show it, or a
// UTC time such as 2026-12-31T23:59:59.5Z.

#include "recording/recording_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = "usage: dumpview [--hex] [--device NAME]... [--from TIME] [--to TIME] FILE\n";

bool printable(const std::string& payload) {
  for (const char c : payload) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return is_valid_utf8(payload);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

// Nanoseconds since the epoch, written as such or as a UTC time; false when it is neither.
bool parse_time(const std::string& text, std::int64_t& ns) {
  char* end = nullptr;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    ns = value;
    return errno == 0;
  }
  std::tm parts{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return false;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  std::string rest = text.substr(19);
  std::int64_t fraction_ns = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    std::int64_t scale = 100000000;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits, scale /= 10) {
      if (scale > 0) fraction_ns += (rest[digits] - '0') * scale;
    }
    if (digits == 1) return false;
    rest = rest.substr(digits);
  }
  if (rest != "Z" && !rest.empty()) return false;
  const std::time_t seconds = timegm(&parts);
  ns = static_cast<std::int64_t>(seconds) * 1000000000 + fraction_ns;
  return true;
}

struct Options {
  bool all_hex = false;
  std::set<std::string> devices;  // empty: every device
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  std::string path;
};

// The device a tag names: the text before its last '@'.
std::string device_of(const std::string& tag) { return tag.substr(0, tag.rfind('@')); }

bool wanted(const Options& options, const RecordedItem& item) {
  if (item.timestamp < options.from || item.timestamp > options.to) return false;
  return options.devices.empty() || options.devices.count(device_of(item.tag)) > 0;
}

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--hex") {
      options.all_hex = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--device" && has_value) {
      options.devices.insert(argv[++i]);
    } else if ((arg == "--from" || arg == "--to") && has_value) {
      if (!parse_time(argv[++i], arg == "--from" ? options.from : options.to)) {
        std::fprintf(stderr, "dumpview: %s is not a time: %s\n", argv[i], "nanoseconds since the epoch or a UTC time");
        return usage();
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (options.path.empty()) {
      options.path = arg;
    } else {
      return usage();
    }
  }
  if (options.path.empty()) return usage();

  std::ifstream in(options.path, std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "dumpview: cannot read %s\n", options.path.c_str());
    return kExitUnreadable;
  }
  RecordingReader reader(in);
  size_t items = 0;
  for (RecordedItem item; reader.next(item);) {
    ++items;
    if (!wanted(options, item)) continue;
    const bool text = !options.all_hex && item.form == PayloadForm::Text && printable(item.payload);
    std::printf("%lld\t%s\t%s\t%s\n", static_cast<long long>(item.timestamp), item.tag.c_str(), text ? "text" : "hex",
                text ? item.payload.c_str() : hex(item.payload).c_str());
  }
  const char* path = options.path.c_str();
  // The bridge leaves a file unfinished when it is killed, or when it could not write
  // the end (its log says why); which it was cannot be told from the file.
  switch (reader.ending()) {
    case Recording::Ending::Closed:
      break;
    case Recording::Ending::Unterminated:
      std::fprintf(stderr, "dumpview: %s has no closing bracket (the bridge did not finish the file); %zu items\n",
                   path, items);
      break;
    case Recording::Ending::Cut:
      std::fprintf(stderr,
                   "dumpview: %s has no closing bracket and its last item is cut short (the bridge did not finish "
                   "the file); %zu complete items\n",
                   path, items);
      break;
    case Recording::Ending::Unreadable:
      std::fprintf(stderr, "dumpview: %s is not a traffic dump: %s\n", path, reader.error().c_str());
      return kExitUnreadable;
  }
  return kExitOk;
}
