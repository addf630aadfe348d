/*
 * Turns the command line into SimOptions by way of one table. parse_options looks up each name in
 * option_table and hands the following argument to that row's setter, which checks the text and
 * stores the result; usage_text prints the same rows, so help and parsing stay in step. Setters
 * write straight into the caller's options, so a repeated option overrides the earlier one and a
 * failed parse leaves earlier changes in place. Checks that depend on the final values run after
 * the last argument.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>

namespace imusim {

namespace {

using Setter = std::function<bool(const std::string& text, SimOptions& options)>;

struct OptionRow {
  const char* name;
  const char* value;
  const char* help;
  Setter set;
};

// The whole text must be a number. errno is cleared first because strtod sets it on overflow but
// doesn't reset it on success; isfinite turns away "inf" and "nan", which strtod accepts. On
// failure out may already have been overwritten.
bool parse_real(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Signs are refused up front because strtoull would take "-1" and wrap it to a huge value. Unlike
// parse_real, this leaves out untouched on failure.
bool parse_unsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Needs exactly count fields; testing n before storing keeps a surplus field from being written
// past the array. getline yields no empty field after a final comma, so "1,2,3," would pass as
// three without the last test. Fields stored before a bad one remain changed.
bool parse_reals(const std::string& text, float* out, size_t count) {
  std::stringstream in(text);
  std::string field;
  size_t n = 0;
  while (std::getline(in, field, ',')) {
    double v;
    if (n == count || !parse_real(field, v)) return false;
    out[n++] = static_cast<float>(v);
  }
  return n == count && text.back() != ',';
}

// Replaces the previous list, keeping order and duplicates. Fields are hexadecimal without a
// prefix and at most two characters, so a tag fits one byte: "91,a0" gives 0x91 and 0xA0.
bool parse_items(const std::string& text, Bytes& items) {
  items.clear();
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) {
    char* end = nullptr;
    const unsigned long tag = std::strtoul(field.c_str(), &end, 16);
    if (field.empty() || field.size() > 2 || *end != '\0') return false;
    items.push_back(static_cast<uint8_t>(tag));
  }
  return !items.empty() && text.back() != ',';
}

// The default limit is the largest value of the field's own type, so the cast can't cut off bits.
// Rows pass a smaller max where the option has a tighter range.
template <class T>
Setter unsigned_setter(T SimOptions::*field, uint64_t max = std::numeric_limits<T>::max()) {
  return [field, max](const std::string& text, SimOptions& o) {
    uint64_t v;
    if (!parse_unsigned(text, max, v)) return false;
    o.*field = static_cast<T>(v);
    return true;
  };
}

// Same as unsigned_setter, but for a field of the nested sensor values: sync_time_ms takes 65535
// and refuses 65536.
template <class T>
Setter value_setter(T ImuValues::*field, uint64_t max = std::numeric_limits<T>::max()) {
  return [field, max](const std::string& text, SimOptions& o) {
    uint64_t v;
    if (!parse_unsigned(text, max, v)) return false;
    o.values.*field = static_cast<T>(v);
    return true;
  };
}

Setter real_setter(float ImuValues::*field) {
  return [field](const std::string& text, SimOptions& o) {
    double v;
    if (!parse_real(text, v)) return false;
    o.values.*field = static_cast<float>(v);
    return true;
  };
}

// N is deduced from the member array, so the number of values demanded follows the field: three
// for acc, four for quat.
template <size_t N>
Setter reals_setter(float (ImuValues::*field)[N]) {
  return [field](const std::string& text, SimOptions& o) { return parse_reals(text, o.values.*field, N); };
}

// Built once, on first use, and never changed afterwards, so parse_options can hold a pointer to a
// row.
const std::vector<OptionRow>& option_table() {
  static const std::vector<OptionRow> table = {
      {"--rate", "HZ", "writes per second (default 100)",
       [](const std::string& text, SimOptions& o) {
         return parse_real(text, o.rate_hz) && o.rate_hz > 0.0 && o.rate_hz <= 100000.0;
       }},
      {"--count", "N", "send N frames, then exit (default 0: until SIGINT/SIGTERM)",
       unsigned_setter(&SimOptions::count)},
      {"--items", "TAGS", "hex item tags of each frame, comma-separated (default 91)",
       [](const std::string& text, SimOptions& o) { return parse_items(text, o.items); }},
      {"--burst", "K", "frames per write (default 1)", unsigned_setter(&SimOptions::burst, 64)},
      {"--bad-crc-every", "N", "wrong CRC in frames 0, N, 2N, ... (default 0: never)",
       unsigned_setter(&SimOptions::bad_crc_every)},
      {"--split", "BYTES", "write in pieces of BYTES (default 0: whole)", unsigned_setter(&SimOptions::split)},
      {"--split-gap-ms", "MS", "pause between pieces (default 2)", unsigned_setter(&SimOptions::split_gap_ms, 10000)},
      {"--garbage", "N", "N junk bytes (never 0x5A) before each frame (default 0)",
       unsigned_setter(&SimOptions::garbage, 4096)},
      {"--linger-ms", "MS", "keep the port open after the last frame (default 0)",
       unsigned_setter(&SimOptions::linger_ms, 600000)},
      {"--write-times", "FILE", "after each write, a line \"FRAMES NS\" to FILE (frames written, wall clock)",
       [](const std::string& text, SimOptions& o) {
         o.write_times = text;
         return !text.empty();
       }},
      {"--sync-time", "MS", "sync_time (default 1500)", value_setter(&ImuValues::sync_time_ms)},
      {"--system-time", "MS", "system_time_ms of frame 0, +1 per frame (default 1000)",
       value_setter(&ImuValues::system_time_ms)},
      {"--temperature", "C", "temperature, -128..127 (default 25)",
       [](const std::string& text, SimOptions& o) {
         double v;
         // Parsed as a real so that a minus sign is allowed; comparing with floor then refuses
         // fractions such as 25.5, and the range test must come before the narrowing cast.
         if (!parse_real(text, v) || v != std::floor(v) || v < -128 || v > 127) return false;
         o.values.temperature = static_cast<int8_t>(v);
         return true;
       }},
      {"--pressure", "PA", "pressure (default 101325)", real_setter(&ImuValues::pressure)},
      {"--acc", "X,Y,Z", "acceleration in g (default 0.01,-0.02,0.98)", reals_setter(&ImuValues::acc)},
      {"--gyr", "X,Y,Z", "angular rate in deg/s (default 0.5,-0.3,1.5)", reals_setter(&ImuValues::gyr)},
      {"--mag", "X,Y,Z", "magnetic field in uT (default 12.5,-7.5,40)", reals_setter(&ImuValues::mag)},
      {"--euler", "R,P,Y", "roll, pitch, yaw in deg (default 1.5,-2.25,90.5)",
       [](const std::string& text, SimOptions& o) {
         // The angles are separate members rather than an array, so they are collected here first;
         // a bad list changes none of them.
         float v[3];
         if (!parse_reals(text, v, 3)) return false;
         o.values.roll = v[0];
         o.values.pitch = v[1];
         o.values.yaw = v[2];
         return true;
       }},
      {"--quat", "W,X,Y,Z", "orientation quaternion (default 0.5,0.5,0.5,0.5)", reals_setter(&ImuValues::quat)},
  };
  return table;
}

// Measures by encoding the items, so the total follows the layouts without a second list of sizes.
size_t payload_size(const SimOptions& o) {
  size_t size = 0;
  for (uint8_t tag : o.items) size += encode_item(tag, o.values).size();
  return size;
}

}  // namespace

std::string usage_text() {
  std::ostringstream out;
  out << "usage: imusim [OPTION VALUE]...\n"
         "Streams IMU frames on a new pseudo-terminal and prints its path as\n"
         "\"imusim: port PATH\". Every value is fixed, except system_time_ms, which\n"
         "grows by one per frame. Short items carry the same values, rounded to\n"
         "their resolution.\n";
  // Pads each option to column 24 so the help texts line up. resize would also cut a longer name
  // and value, so a new row must stay below that width. --help has no row and is added by hand.
  for (const OptionRow& row : option_table()) {
    std::string head = std::string("  ") + row.name + " " + row.value;
    head.resize(24, ' ');
    out << head << row.help << "\n";
  }
  out << "  --help                this text\n";
  return out.str();
}

// Arguments are handled left to right, so --help wins over mistakes after it but not over those
// before it.
ParseResult parse_options(int argc, char** argv, SimOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") return ParseResult::Help;
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : option_table()) {
      if (name == candidate.name) row = &candidate;
    }
    if (row == nullptr) {
      error = "unknown option '" + name + "' (try --help)";
      return ParseResult::Error;
    }
    if (i + 1 == argc) {
      error = "option " + name + " needs a value " + row->value;
      return ParseResult::Error;
    }
    // Taken as it stands, even if it starts with a dash, so that negative numbers work.
    const std::string value = argv[++i];
    if (!row->set(value, options)) {
      error = "invalid value '" + value + "' for " + name + " " + row->value;
      return ParseResult::Error;
    }
  }
  // The setter only enforces an upper limit. With a burst of 0 no frame would be sent and a run
  // with a count would never reach it.
  if (options.burst == 0) {
    error = "--burst must be at least 1";
    return ParseResult::Error;
  }
  // Checked last because --items may appear anywhere. Tags 91,92 take 76 + 48 = 124 bytes and
  // pass; adding a0 makes 131 and fails.
  const size_t size = payload_size(options);
  if (size > 128) {
    error = "items take " + std::to_string(size) + " bytes, more than the 128 of one frame";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

}  // namespace imusim
