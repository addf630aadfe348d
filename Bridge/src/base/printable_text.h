#pragma once
// Text that comes from outside the bridge (a request's target from the bus, a device's
// reply, a name or path in the configuration), made fit for one log line: whatever its
// bytes, it prints as one line of bounded length, and no byte of it can start another.

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes printable_text gives before its marker of what was cut.
constexpr size_t kPrintableBound = 256;

// `text` with line feed, carriage return, tab and backslash written as \n, \r, \t and \\,
// every other control character (C0, DEL, C1) and every byte that is not part of a valid
// UTF-8 sequence as \xNN; valid multi-byte UTF-8 characters are kept. When that would be
// longer than `bound` bytes, it ends before the first escape or character that does not
// fit, followed by "... (N more bytes)" with the count of input bytes left out.
std::string printable_text(std::string_view text, size_t bound = kPrintableBound);
