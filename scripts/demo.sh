#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bridge on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
export FASTDDS_BUILTIN_TRANSPORTS="${FASTDDS_BUILTIN_TRANSPORTS:-SHM}"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target bridge
BRIDGE_CONFIG_FILE=examples/bridge_config.json exec build/Bridge/src/bridge "$@"
