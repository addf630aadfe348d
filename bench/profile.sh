#!/usr/bin/env bash
# Where the bridge's time goes while it polls, with --set-points while a control
# program sends every joint a Json set-point per millisecond, or with --robot while a
# controller sends all joints one RobotCommand per millisecond: runs bench_pvc_poll
# (bench_set_points, bench_robot_cycle) and samples the bridge process with `perf record -g` in the middle of
# the window, then writes a summary (user against kernel time, the busiest functions by
# own time and with their callees, the busiest threads) to OUT.
#
#   bench/profile.sh BENCH_DIR OUT [--motors N] [--protocol Json|FastBinary] [--set-points | --robot] [--seconds S]
#
# BENCH_DIR holds the benchmark programs (build-bench/bench). BENCH_BRIDGE, when set,
# names the bridge binary to sample. Needs perf; on a machine without hardware counters
# the samples come from the cpu-clock timer.
set -euo pipefail
bench_dir=$1
out=$2
shift 2
motors=32
protocol=FastBinary
seconds=5
set_points=0
robot=0
while (($#)); do
  case "$1" in
    --motors) motors=$2; shift 2 ;;
    --protocol) protocol=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --set-points) set_points=1; shift ;;
    --robot) robot=1; shift ;;
    *) echo "usage: bench/profile.sh BENCH_DIR OUT [--motors N] [--protocol P] [--set-points | --robot] [--seconds S]" >&2; exit 2 ;;
  esac
done

export FASTDDS_BUILTIN_TRANSPORTS=SHM
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$robot" -eq 1 ]; then
  what="$motors joints, one RobotCommand per millisecond"
  started='^robot_cycle: the controller begins'
  "$bench_dir/bench_robot_cycle" --joints "$motors" --warmup 1 --window $((seconds + 4)) \
    --out "$work" --case profile >"$work/bench.log" 2>&1 &
elif [ "$set_points" -eq 1 ]; then
  what="$motors joints, one Json set-point each per millisecond"
  started='^set_points: '
  "$bench_dir/bench_set_points" --joints "$motors" --warmup 3 --window $((seconds + 4)) ${BENCH_BRIDGE:+--no-status} \
    --out "$work" --case profile >"$work/bench.log" 2>&1 &
else
  what="$motors motors, $protocol, request_freq 1000"
  started='^pvc_poll: '
  "$bench_dir/bench_pvc_poll" --motors "$motors" --protocol "$protocol" --warmup 3 --window $((seconds + 4)) \
    --out "$work" --case profile >"$work/bench.log" 2>&1 &
fi
bench=$!

# The bridge is the benchmark's child that runs the bridge binary; wait for it to poll.
bridge=""
for _ in $(seq 1 300); do
  for child in $(cat /proc/"$bench"/task/*/children 2>/dev/null); do
    if [[ $(readlink /proc/"$child"/exe 2>/dev/null) == */bridge ]]; then bridge=$child; fi
  done
  [[ -n $bridge ]] && grep -q "$started" "$work/bench.log" && break
  sleep 0.1
done
if [[ -z $bridge ]]; then
  echo "profile: no bridge to sample" >&2
  wait "$bench" || true
  cat "$work/bench.log" >&2
  exit 1
fi
sleep 2
event=cpu-clock
perf record -q -e "$event" -g -p "$bridge" -o "$work/perf.data" -- sleep "$seconds" >/dev/null 2>&1
wait "$bench" || true

# report OPTIONS...: one line per entry, percentages first, names cut to 140 characters.
report() {
  perf report -i "$work/perf.data" --stdio -g none "$@" 2>/dev/null | grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-140 || true
}

{
  echo "# bridge profile: $what, ${seconds} s of samples ($event)${BENCH_BRIDGE:+, bridge $BENCH_BRIDGE}"
  echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
  grep -E 'delivered_rate|answered|cycles_complete|bridge_cpu_per_response|bridge_over_floor|other_cpu' "$work/figures.tsv" | cut -f2- || true
  echo
  echo "## by object (kernel, libraries, the bridge)"
  report --no-children --sort dso | head -12
  echo
  echo "## threads"
  report --no-children --sort comm | head -12
  echo
  echo "## own time, top 40"
  report --no-children --sort dso,symbol | head -40
  echo
  echo "## with callees, top 40"
  report --children --sort symbol | head -40
} >"$out"
echo "profile: $out"
