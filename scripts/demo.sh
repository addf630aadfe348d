#!/usr/bin/env bash
# The bridge on a simulated robot, on this machine: six joints and two absolute
# encoders played by devsim on 127.0.0.11-22, an IMU played by imusim on a
# pseudo-terminal, the bridge in IMU mode polling joints and IMU, and bridgectl
# showing live joint and IMU state. Ctrl-C stops everything.
#
#   scripts/demo.sh [--seconds N]     (N: stop by itself after N seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=0
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

# DDS stays in shared memory unless the user chose otherwise.
export FASTDDS_BUILTIN_TRANSPORTS="${FASTDDS_BUILTIN_TRANSPORTS:-SHM}"

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target bridge devsim imusim bridgectl

work=$root/build/demo
mkdir -p "$work"
rm -f "$work"/*.log
pids=()
cleanup() {
  trap - INT TERM EXIT
  # The bridge first, so that it stops in order and writes its traffic dump.
  [[ -n ${bridge_pid:-} ]] && kill -INT "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "demo: stopped; logs and the traffic dump are in $work"
}
# A signal ends the demo once everything is stopped; without the exit the loop below
# would go on.
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

# Waits until a log file holds a line matching a pattern (at most 20 s).
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: '$pattern' did not appear in $file" >&2
  return 1
}

build/tools/devsim/devsim --config examples/bridge_config.json >"$work/devsim.log" 2>&1 &
pids+=($!)
build/tools/imusim/imusim --rate 200 >"$work/imusim.log" 2>&1 &
pids+=($!)
wait_for "$work/devsim.log" "ready Joint_6"
wait_for "$work/imusim.log" "imusim: port"
port=$(sed -n 's/^imusim: port //p' "$work/imusim.log")
echo "demo: devsim plays 6 joints and 2 encoders; imusim streams IMU frames on $port"

# The example configuration with the IMU on the simulator's terminal.
sed "s|\"serial_port\": \"ttyUSB0\"|\"serial_port\": \"$port\"|; s|\"sleep_microseconds\": 1000|\"sleep_microseconds\": 2000|" \
  examples/bridge_config.json >"$work/bridge_config.json"
(cd "$work" && BRIDGE_CONFIG_FILE=bridge_config.json exec "$root/build/Bridge/src/bridge" use_imu) >"$work/bridge.log" 2>&1 &
bridge_pid=$!
wait_for "$work/bridge.log" "Application has running..."
echo "demo: the bridge runs (log: $work/bridge.log)"

export BRIDGECTL_PREFIX=robot/
ctl=("$root/build/tools/bridgectl/bridgectl")
echo "demo: moving Joint_1 to 1.5"
"${ctl[@]}" call position_control Joint_1 position=1.5 reply_enable=true --timeout 5000 || true

started=$SECONDS
while ((seconds == 0 || SECONDS - started < seconds)); do
  echo "--- joint state (robot/pvc_state/response)"
  "${ctl[@]}" echo pvc_state --count 6 --timeout 3000 || true
  echo "--- IMU state (robot/imu_state/response)"
  "${ctl[@]}" echo imu_state --count 1 --timeout 3000 || true
  sleep 1
done
