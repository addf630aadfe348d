#!/usr/bin/env bash
# Draws the graph in docs/metrics.md from a real run: devsim plays two motors, the bridge
# polls them at 100 Hz and serves its figures, Debian's Prometheus scrapes them once a
# second. After 20 s Joint_2's simulator stops for 20 s, then runs again for 20 s. The
# answers per second of each device, and Joint_2's time-outs per second, come from
# Prometheus's query_range API and gnuplot draws them as a PNG.
#
#   scripts/metrics-graph.sh [--build DIR] OUT.png     (DIR: the build folder, default build)
#
# Needs root: everything runs in a network and a /dev/shm of its own, so nothing leaves
# the loopback and no other DDS process is met. Needs prometheus and gnuplot
# (scripts/install-deps.sh --docs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: $0 [--build DIR] OUT.png" >&2; exit 2; }
build=build out=
while (($#)); do
  case $1 in
    --build) build=${2:?--build needs the build folder}; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "metrics-graph: unknown option '$1'" >&2; usage ;;
    *) [[ -z $out ]] || usage; out=$1; shift ;;
  esac
done
[[ -n $out ]] || usage
[[ $out == *.png ]] || { echo "metrics-graph: '$out' is no .png: give the graph's file as OUT.png" >&2; exit 2; }
out=$(realpath -m -- "$out")
[[ -d $(dirname "$out") ]] || { echo "metrics-graph: the folder of '$out' does not exist: make it first" >&2; exit 2; }
build=$(realpath -m -- "$build")

if [[ $(id -u) -ne 0 ]]; then
  echo "metrics-graph: needs root for a network namespace of its own: run it as root (sudo $0 ...)" >&2
  exit 1
fi
for program in "$build/Bridge/src/bridge" "$build/tools/devsim/devsim"; do
  [[ -x $program ]] || { echo "metrics-graph: $program is missing: build the targets bridge and devsim in $build, or give --build DIR" >&2; exit 1; }
done
for program in /usr/bin/prometheus gnuplot python3 unshare ip; do
  command -v "$program" >/dev/null || { echo "metrics-graph: $program is missing: run scripts/install-deps.sh --docs" >&2; exit 1; }
done

# Into a private loopback network and /dev/shm, once.
if [[ ${METRICS_GRAPH_ISOLATED:-} != yes ]]; then
  export METRICS_GRAPH_ISOLATED=yes
  exec unshare --mount --net bash -c 'mount -t tmpfs -o size=512m tmpfs /dev/shm && ip link set lo up && exec "$@"' \
    metrics-graph "$root/scripts/metrics-graph.sh" --build "$build" "$out"
fi
# A network of the loopback alone, whoever set the variable above.
if [[ $(ip -o link show | wc -l) -ne 1 ]] || ! ip -o link show lo | grep -q LOWER_UP; then
  echo "metrics-graph: not in a network of the loopback alone: run it without METRICS_GRAPH_ISOLATED set" >&2
  exit 1
fi

export FASTDDS_BUILTIN_TRANSPORTS=SHM
metrics_port=19464 prometheus_port=19090
phase=20  # seconds: both answering, Joint_2 silent, both again
work=$(mktemp -d /tmp/metrics-graph.XXXXXX)

pids=()
bridge_pid=
# Stops one process by its PID: the signal, then at most 15 s, then SIGKILL.
stop_pid() {
  local pid=$1 signal=$2
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  # The bridge first, so that it stops in order while the devices still answer.
  [[ -n $bridge_pid ]] && stop_pid "$bridge_pid" INT
  for pid in "${pids[@]}"; do stop_pid "$pid" TERM; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a log file holds a line matching a pattern (at most 30 s).
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "metrics-graph: '$pattern' did not appear in $file:" >&2
  tail -n 20 "$file" >&2 || true
  return 1
}

# The body of a GET on Prometheus's HTTP API, given a 10 s at most.
prometheus_get() {
  python3 - "$prometheus_port" "$1" <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", timeout=10) as reply:
    sys.stdout.write(reply.read().decode())
EOF
}

start_devsim() {
  local name=$1 ip=$2
  "$build/tools/devsim/devsim" --device "$name=MotorV2@$ip" >"$work/devsim-$name.log" 2>&1 &
  devsim_pid=$!
  pids+=("$devsim_pid")
  wait_for "$work/devsim-$name.log" "devsim: ready $name"
}

start_devsim Joint_1 127.41.1.11
start_devsim Joint_2 127.41.1.12
joint_2_pid=$devsim_pid

cat >"$work/bridge_config.json" <<EOF
{
  "topic_prefix": "metrics_graph/",
  "devices": {
    "Joint_1": { "type": "MotorV2", "ip": "127.41.1.11" },
    "Joint_2": { "type": "MotorV2", "ip": "127.41.1.12" }
  },
  "workers": [ { "name": "PVCStateWorker", "topic": "pvc_state", "request_freq": 100 } ],
  "metrics": { "enabled": true, "listen_address": "127.0.0.1:$metrics_port" }
}
EOF
(cd "$work" && BRIDGE_CONFIG_FILE=bridge_config.json exec "$build/Bridge/src/bridge") >"$work/bridge.log" 2>&1 &
bridge_pid=$!
wait_for "$work/bridge.log" "Metrics served on http://127.0.0.1:$metrics_port/metrics"
wait_for "$work/bridge.log" "Application has running..."

cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: bridge
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
EOF
/usr/bin/prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
ready=false
for _ in $(seq 300); do
  if prometheus_get /-/ready >/dev/null 2>&1; then ready=true; break; fi
  sleep 0.1
done
$ready || { echo "metrics-graph: Prometheus did not get ready:" >&2; tail -n 20 "$work/prometheus.log" >&2; exit 1; }

answers='rate(talvex_bridge_device_answers_total[5s])'
timeouts='rate(talvex_bridge_device_timeouts_total{device="Joint_2"}[5s])'
urlencoded() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

# The graph starts when both rates have a value: two scrapes are in.
rated=false
for _ in $(seq 300); do
  if prometheus_get "/api/v1/query?query=$(urlencoded "$answers")" 2>/dev/null | grep -q '"Joint_2"'; then rated=true; break; fi
  sleep 0.2
done
$rated || { echo "metrics-graph: Prometheus had no answer rates after 60 s:" >&2; tail -n 20 "$work/prometheus.log" >&2; exit 1; }

start=$(date +%s)
echo "metrics-graph: both joints answer for ${phase} s"
sleep "$phase"
echo "metrics-graph: Joint_2's simulator stops for ${phase} s"
stop_pid "$joint_2_pid" TERM
sleep "$phase"
echo "metrics-graph: Joint_2's simulator runs again for ${phase} s"
start_devsim Joint_2 127.41.1.12
sleep "$phase"
end=$(date +%s)
# The last scrape has to be in before the query.
sleep 2
read -r load1 load5 load15 _ </proc/loadavg

# query_range NAME QUERY: the series of QUERY over the run, a second apart, in NAME.json.
query_range() {
  prometheus_get "/api/v1/query_range?query=$(urlencoded "$2")&start=$start&end=$end&step=1" >"$work/$1.json"
}
query_range answers "$answers"
query_range timeouts "$timeouts"

# One data file per series: seconds since the start, value.
python3 - "$work" "$start" <<'EOF'
import json, sys
work, start = sys.argv[1], float(sys.argv[2])
for name in ("answers", "timeouts"):
    answer = json.load(open(f"{work}/{name}.json"))
    if answer.get("status") != "success" or not answer["data"]["result"]:
        sys.exit(f"metrics-graph: Prometheus had no {name} series: {answer}")
    for series in answer["data"]["result"]:
        with open(f"{work}/{name}-{series['metric']['device']}.dat", "w") as out:
            for t, v in series["values"]:
                out.write(f"{float(t) - start:.0f} {v}\n")
EOF

gnuplot <<EOF
set terminal pngcairo size 900,480 font "sans,10"
set output "$out"
set title "$answers per device, and Joint_2's time-outs per second\nJoint_2's simulator stopped from ${phase} s to $((2 * phase)) s" noenhanced
set xlabel "time since both rates had a value (s)"
set ylabel "per second"
set xrange [0:$((end - start))]
set yrange [0:110]
set grid
set key outside bottom center horizontal noenhanced
set object 1 rect from $phase, graph 0 to $((2 * phase)), graph 1 behind fillcolor rgb "#eeeeee" fillstyle solid noborder
# Joint_1's line is wider, so that it shows where both answer alike.
plot "$work/answers-Joint_1.dat" with lines linewidth 5 title "answers, Joint_1", \
     "$work/answers-Joint_2.dat" with lines linewidth 2 title "answers, Joint_2", \
     "$work/timeouts-Joint_2.dat" with lines linewidth 2 dashtype 2 title "time-outs, Joint_2"
EOF
echo "metrics-graph: wrote $out; the machine's load average after the run: $load1 $load5 $load15 ($(nproc --all) cores)"
