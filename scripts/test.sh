#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# DDS discovery and data stay in shared memory: nothing leaves the machine.
export FASTDDS_BUILTIN_TRANSPORTS=SHM

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --timeout 300 -j2
./scripts/check-demo.sh
