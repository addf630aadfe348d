#!/usr/bin/env bash
# Runs the bridge's benchmarks and writes bench/report/REPORT.md with its plots.
#
#   scripts/bench.sh [--quick] [--soak]
#
#   --quick  short windows and fewer exchanges: to try the benchmarks out, not to quote
#   --soak   also the 10-minute polling soak, the 10-minute recorder run and the log
#            of unplugged motors
#
# BENCH_BEFORE, when set, names an earlier build's bridge binary: the set-point cases
# and the set-point profile are run with it too, for a before-and-after in one run.
#
# With perf installed, it also samples the bridge polling 32 motors, under 16 joints'
# set-points and under a controller's RobotCommand for 32 joints (bench/profile.sh)
# and keeps the summaries in bench/report/profiles/.
#
# Installs what is missing (the build dependencies and gnuplot), builds in Release in
# build-bench/, keeps the raw data in build-bench/bench-data/. Every program it starts
# ends by itself; every process those start is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."

# DDS discovery and data stay in shared memory, or for the round trips over UDP, on the
# loopback interface: nothing leaves the machine.
export FASTDDS_BUILTIN_TRANSPORTS=SHM

quick=0
soak=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --soak) soak=1 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--soak]" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh
if ! command -v gnuplot >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q gnuplot-nox
fi

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIDGE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_udp_roundtrip bench_roundtrip bench_pvc_poll bench_imu bench_set_points \
  bench_determinism bench_json_codec bench_robot_cycle

data="$build/bench-data"
rm -rf "$data"
mkdir -p "$data"
bin="$build/bench"

if [ "$quick" -eq 1 ]; then
  rt=(--iterations 1000 --warmup 100)
  window=(--warmup 1 --window 2)
  imu=(--iterations 300 --warmup 30 --poll-warmup 1 --window 2 --age-window 6)
  spread=(--warmup 1 --window 3)
else
  rt=(--iterations 5000 --warmup 200)
  window=(--warmup 3 --window 5)
  imu=(--iterations 2000 --warmup 100 --poll-warmup 3 --window 5 --age-window 30)
  spread=(--warmup 3 --window 10)
fi

# The machine, before and after: the report says how busy it was.
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "processors=$(nproc)"
  echo "memory=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel=$(uname -r)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "fastdds=$(dpkg-query -W -f='${Version}' libfastdds-dev 2>/dev/null || echo unknown)"
  echo "compiler=$(c++ --version | head -1)"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "mode=$([ "$quick" -eq 1 ] && echo quick || echo full)$([ "$soak" -eq 1 ] && echo ' + soak' || true)"
  echo "command=scripts/bench.sh $*"
} >"$data/machine.txt"

failures=()
# run NAME PROGRAM ARGS...: its output shown and kept in NAME.log. A failure is tried
# once more after a pause (on a shared machine DDS discovery was seen to stall for a
# minute or two), then noted; the figures of a later try replace those of an earlier one.
run() {
  local name=$1
  shift
  for attempt in 1 2; do
    echo "== $name"
    if "$@" 2>&1 | tee -a "$data/$name.log"; then return 0; fi
    [ "$attempt" -eq 1 ] && sleep 60
  done
  failures+=("$name")
}

# DDS Security's cost is measured against the same exchanges without it, next to them in
# this run: keys for the bridge (and the echo) and the benchmark as a controller, with the
# transport left to FASTDDS_BUILTIN_TRANSPORTS=SHM, and on UDP over loopback.
# Absolute: the bridge runs in its case's folder and takes its profile from there.
keys="$PWD/$data/keys"
scripts/make-keys.sh "$keys/robot" >/dev/null
for who in bridge controller; do
  scripts/make-keys.sh --bus any --install "$keys/robot/$who" "$keys/shm/$who" >/dev/null
  scripts/make-keys.sh --bus loopback --install "$keys/robot/$who" "$keys/udp/$who" >/dev/null
done

run udp_roundtrip "$bin/bench_udp_roundtrip"
run json_codec "$bin/bench_json_codec"
run roundtrip "$bin/bench_roundtrip" --out "$data" "${rt[@]}"
run roundtrip_secure "$bin/bench_roundtrip" --out "$data" --security "$keys/shm" "${rt[@]}"
for representation in XCDR1 XCDR2; do
  run "roundtrip_udp_${representation}" "$bin/bench_roundtrip" --out "$data" --transport udp \
    --data-representation "$representation" "${rt[@]}"
done
run roundtrip_udp_XCDR1_secure "$bin/bench_roundtrip" --out "$data" --transport udp --data-representation XCDR1 \
  --security "$keys/udp" "${rt[@]}"
for protocol in Json FastBinary; do
  for motors in 8 32 64; do
    run "pvc_${protocol}_${motors}" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors "$motors" \
      --freq 1000 "${window[@]}"
    if [ "$motors" -eq 32 ]; then
      # Security on against off, each with one reader (see bench_pvc_poll --security).
      run "pvc_${protocol}_32_one_reader" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors 32 \
        --freq 1000 --one-reader --case "pvc_${protocol}_32_one_reader" "${window[@]}"
      run "pvc_${protocol}_32_secure" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors 32 \
        --freq 1000 --security "$keys/shm" "${window[@]}"
      # The figures for Prometheus on and scraped ten times a second, against pvc_${protocol}_32.
      run "pvc_${protocol}_32_metrics" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors 32 \
        --freq 1000 --metrics-scrape-ms 100 --case "pvc_${protocol}_32_metrics" "${window[@]}"
    fi
  done
  # The same 64 motors dealt out to two devsim processes.
  run "pvc_${protocol}_64_2devsim" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors 64 \
    --devsim-processes 2 --case "pvc_${protocol}_64_2devsim" --freq 1000 "${window[@]}"
done
# The rate asked against the rate published, 8 motors.
for protocol in Json FastBinary; do
  for freq in 100 500; do
    run "pvc_${protocol}_8_${freq}hz" "$bin/bench_pvc_poll" --out "$data" --protocol "$protocol" --motors 8 \
      --freq "$freq" --case "pvc_${protocol}_8_${freq}hz" "${window[@]}"
  done
done
# Set-points at robot rate: every joint a Json set-point per millisecond, alone and with
# every joint polled beside (FastBinary, 1000 Hz); at 32 joints also with the motors
# played by the benchmark, which dates each set-point's arrival at its device.
for joints in 8 16 32; do
  run "setpoints_${joints}" "$bin/bench_set_points" --out "$data" --joints "$joints" "${window[@]}"
  run "setpoints_${joints}_poll" "$bin/bench_set_points" --out "$data" --joints "$joints" --poll "${window[@]}"
  if [ -n "${BENCH_BEFORE:-}" ]; then
    BENCH_BRIDGE="$BENCH_BEFORE" run "setpoints_${joints}_before" "$bin/bench_set_points" --out "$data" --no-status \
      --joints "$joints" --case "setpoints_${joints}_before" "${window[@]}"
  fi
done
run setpoints_32_here "$bin/bench_set_points" --out "$data" --joints 32 --devices here "${window[@]}"
# The whole robot in one command and one state a cycle at 1000 Hz, each case beside the
# floor of its own run: the same set-point datagrams sent bare, every joint's in flight
# at once on one epoll.
for joints in 16 32 64; do
  run "robot_${joints}" "$bin/bench_robot_cycle" --out "$data" --joints "$joints" "${window[@]}"
done
# The spread of the polling cycle, idle and beside a CPU hog, with and without SCHED_FIFO
# (skipped with a note where this process may not set it).
for load in idle busy; do
  run "determinism_${load}_normal" "$bin/bench_determinism" --out "$data" --load "$load" "${spread[@]}"
  run "determinism_${load}_fifo" "$bin/bench_determinism" --out "$data" --load "$load" --realtime "${spread[@]}"
done
run imu "$bin/bench_imu" --out "$data" "${imu[@]}"
# Where the bridge's time goes at 32 motors, when perf can sample it.
if command -v perf >/dev/null && perf record -q -o /dev/null -e cpu-clock true >/dev/null 2>&1; then
  for protocol in Json FastBinary; do
    bench/profile.sh "$bin" "$data/profile_${protocol}_32.txt" --motors 32 --protocol "$protocol" || true
  done
  bench/profile.sh "$bin" "$data/profile_setpoints_16.txt" --motors 16 --set-points || true
  bench/profile.sh "$bin" "$data/profile_robot_32.txt" --motors 32 --robot || true
  if [ -n "${BENCH_BEFORE:-}" ]; then
    BENCH_BRIDGE="$BENCH_BEFORE" bench/profile.sh "$bin" "$data/profile_setpoints_16_before.txt" --motors 16 \
      --set-points || true
  fi
fi
if [ "$soak" -eq 1 ]; then
  run soak "$bin/bench_pvc_poll" --out "$data" --case soak_32 --protocol Json --motors 32 --freq 1000 \
    --warmup 5 --window 600 --sample-every 10 --net 127.9.3
  run recorder "$bin/bench_pvc_poll" --out "$data" --case recorder_32 --protocol Json --motors 32 --freq 1000 \
    --warmup 0 --window 600 --sample-every 10 --record --net 127.9.4
  # Motors that never answer, polled at 1000 Hz: two of eight, and all of 32.
  run unplugged_2 "$bin/bench_pvc_poll" --out "$data" --case unplugged_2_of_8 --protocol Json --motors 8 \
    --unplugged 2 --freq 1000 --warmup 5 --window 60 --record --net 127.9.5
  run unplugged_32 "$bin/bench_pvc_poll" --out "$data" --case unplugged_32_of_32 --protocol Json --motors 32 \
    --unplugged 32 --freq 1000 --warmup 5 --window 60 --record --net 127.9.6
fi

echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$data/machine.txt"
echo "failures=${failures[*]:-none}" >>"$data/machine.txt"
bench/report.sh "$data" bench/report
if compgen -G "$data/profile_*.txt" >/dev/null; then
  rm -rf bench/report/profiles
  mkdir -p bench/report/profiles
  for f in "$data"/profile_*.txt; do cp "$f" "bench/report/profiles/$(basename "$f" .txt | sed 's/^profile_//').txt"; done
fi
echo "bench: report in bench/report/REPORT.md${failures:+; failed: ${failures[*]}}"
