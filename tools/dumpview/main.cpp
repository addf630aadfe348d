// dumpview: prints the bridge's traffic dump one item a line, binary payloads in hex.
// Also reads the file a killed bridge left behind (no closing bracket, perhaps a last
// item cut short): it prints every complete item and says what was missing.
//
//   dumpview [--hex] FILE
//
// Each line: timestamp, tag, "text" or "hex", payload, separated by tabs. A payload is
// shown as text when it is UTF-8 without control characters, otherwise (and always
// with --hex) as two lowercase hex digits a byte.

#include "recording_format.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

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

int usage() {
  std::fputs("usage: dumpview [--hex] FILE\n", stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  bool all_hex = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hex") {
      all_hex = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs("usage: dumpview [--hex] FILE\n", stdout);
      return kExitOk;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "dumpview: cannot read %s\n", path.c_str());
    return kExitUnreadable;
  }
  const Recording recording =
      read_recording(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  if (recording.ending == Recording::Ending::Unreadable) {
    std::fprintf(stderr, "dumpview: %s is not a traffic dump: %s\n", path.c_str(), recording.error.c_str());
    return kExitUnreadable;
  }
  for (const RecordedItem& item : recording.items) {
    const bool text = !all_hex && printable(item.payload);
    std::printf("%lld\t%s\t%s\t%s\n", static_cast<long long>(item.timestamp), item.tag.c_str(), text ? "text" : "hex",
                text ? item.payload.c_str() : hex(item.payload).c_str());
  }
  // The bridge leaves a file unfinished when it is killed, or when it could not write
  // the end (its log says why); which it was cannot be told from the file.
  if (recording.ending == Recording::Ending::Unterminated) {
    std::fprintf(stderr, "dumpview: %s has no closing bracket (the bridge did not finish the file); %zu items\n",
                 path.c_str(), recording.items.size());
  } else if (recording.ending == Recording::Ending::Cut) {
    std::fprintf(stderr,
                 "dumpview: %s has no closing bracket and its last item is cut short (the bridge did not finish "
                 "the file); %zu complete items\n",
                 path.c_str(), recording.items.size());
  }
  return kExitOk;
}
