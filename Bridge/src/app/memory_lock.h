#pragma once
// Memory locking for real-time use: a thread that meets a page fault waits for the
// kernel, so a bridge under a real-time scheduling policy keeps all its pages in RAM.

// Keeps every page the process uses in RAM, from its first use on, when the
// environment variable BRIDGE_LOCK_MEMORY is set to anything but empty or "0". Prints
// the outcome; a failure (usually the RLIMIT_MEMLOCK limit) leaves the bridge
// running unlocked.
void lock_memory_if_requested();
