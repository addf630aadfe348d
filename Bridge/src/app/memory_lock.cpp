#include "app/memory_lock.h"

#include "base/log_event.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void lock_memory_if_requested() {
  const char* requested = getenv("BRIDGE_LOCK_MEMORY");
  if (requested == nullptr || *requested == '\0' || std::strcmp(requested, "0") == 0) return;
  // On fault: a page is locked once used, so that the untouched rest of every thread's
  // stack (megabytes each, and the bridge runs a thread per device and worker) is not.
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
    log_event(LOG_INFO, nullptr, "Memory locked.\n");
  } else {
    log_event(LOG_WARNING, nullptr, "Failed to lock memory: %s\n", std::strerror(errno));
  }
}
