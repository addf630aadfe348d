#pragma once
// SIGINT and SIGTERM end a command in order instead of killing the process.

namespace bridgectl {

void install_stop_handlers();
bool stop_requested();

}  // namespace bridgectl
