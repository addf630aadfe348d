#!/usr/bin/env bash
# Runs the demo without a terminal until joint and IMU state have reached the bus (at
# most five minutes), stops it as a user would, and checks that it stopped in order.
set -euo pipefail
cd "$(dirname "$0")/.."
export FASTDDS_BUILTIN_TRANSPORTS=SHM
out=$(mktemp)
demo_pid=
finish() {
  [[ -n $demo_pid ]] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -f "$out"
}
trap finish EXIT

joint='"source":"Joint_1".*"status":"OK","position":1.5'
imu='"source":"IMU_1".*"status":"OK","frame_type":"HI91"'
seen() { grep -q "$joint" "$out" && grep -q "$imu" "$out"; }

timeout 600 ./scripts/demo.sh >"$out" 2>&1 </dev/null &
demo_pid=$!
for _ in $(seq 3000); do
  seen && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
# SIGTERM, as a service manager or a terminal's owner would stop it.
kill -TERM "$demo_pid" 2>/dev/null || true
wait "$demo_pid" 2>/dev/null || true
demo_pid=

ok=1
grep -q "$joint" "$out" || { echo "check-demo: no joint state" >&2; ok=0; }
grep -q "$imu" "$out" || { echo "check-demo: no IMU state" >&2; ok=0; }
grep -q '^demo: stopped' "$out" || { echo "check-demo: the demo did not stop in order" >&2; ok=0; }
if ((ok)); then
  echo "check-demo: joint and IMU state seen on the bus"
else
  cat "$out" >&2
  exit 1
fi
