#pragma once
// The bridge's log, one call per event. When the stream an event goes to (standard
// output, or standard error for log_event_stderr) is the journal's own stream (the
// service manager names it in JOURNAL_STREAM), the event goes to the journal as one
// entry, however many lines its text holds: MESSAGE (the text without its final line
// end), PRIORITY (the syslog level), SYSLOG_IDENTIFIER (the program's name, as on its
// other lines) and, for an event about one device, TALVEX_DEVICE (the device's name).
// Anywhere else, and should the journal refuse an entry, the text is written to the
// stream byte for byte as printf would, on the stream's own buffering. Whether a stream
// is the journal is decided at its first event and kept. Safe from any thread.

#include <syslog.h>

// `priority` is a syslog level: LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG.
// `device` names the device the event is about, or is nullptr.
void log_event(int priority, const char* device, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_event_stderr(int priority, const char* device, const char* format, ...) __attribute__((format(printf, 3, 4)));
