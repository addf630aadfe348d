#!/usr/bin/env bash
# Runs the demo for a few seconds without a terminal and checks that joint and IMU
# state reached the bus.
set -euo pipefail
cd "$(dirname "$0")/.."
export FASTDDS_BUILTIN_TRANSPORTS=SHM
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 300 ./scripts/demo.sh --seconds "${1:-5}" >"$out" 2>&1 </dev/null || true
ok=1
grep -q '"source":"Joint_1".*"status":"OK","position":1.5' "$out" || { echo "check-demo: no joint state" >&2; ok=0; }
grep -q '"source":"IMU_1".*"status":"OK","frame_type":"HI91"' "$out" || { echo "check-demo: no IMU state" >&2; ok=0; }
grep -q '^demo: stopped' "$out" || { echo "check-demo: the demo did not stop in order" >&2; ok=0; }
if ((ok)); then
  echo "check-demo: joint and IMU state seen on the bus"
else
  cat "$out" >&2
  exit 1
fi
