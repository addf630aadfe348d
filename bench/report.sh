#!/usr/bin/env bash
# Writes REPORT.md and its PNG plots from the data of one benchmark run.
#
#   bench/report.sh DATA_DIR REPORT_DIR
#
# DATA_DIR is what scripts/bench.sh left (figures.tsv, *.samples, *.series,
# machine.txt, udp_roundtrip.log). Needs gnuplot.
set -euo pipefail
data=$1
out=$2
mkdir -p "$out"
rm -f "$out"/*.png
report="$out/REPORT.md"
figures="$data/figures.tsv"
cp "$figures" "$out/figures.tsv"

machine() { sed -n "s/^$1=//p" "$data/machine.txt" | tail -1; }
# fig CASE METRIC [FORMAT]: one figure of the run, or "–" when it was not measured.
fig() {
  awk -F'\t' -v c="$1" -v m="$2" -v f="${3:-%.0f}" \
    '$2 == c && $3 == m { v = $4; found = 1 } END { if (found) printf f, v; else printf "–" }' "$figures"
}
# percent CASE METRIC ASKED: the figure as a percentage of ASKED.
percent() {
  awk -F'\t' -v c="$1" -v m="$2" -v a="$3" \
    '$2 == c && $3 == m { v = $4; found = 1 } END { if (found) printf "%.1f %%", 100 * v / a; else printf "–" }' "$figures"
}
# ratio CASE_ON CASE_OFF METRIC: CASE_ON's figure over CASE_OFF's.
ratio() {
  awk -F'\t' -v on="$1" -v off="$2" -v m="$3" \
    '$2 == on && $3 == m { a = $4; x = 1 } $2 == off && $3 == m { b = $4; y = 1 }
     END { if (x && y && b > 0) printf "%.2f", a / b; else printf "–" }' "$figures"
}
has_case() { awk -F'\t' -v c="$1" '$2 == c { found = 1 } END { exit !found }' "$figures"; }

# Sorted samples with their cumulative fraction, for a CDF.
cdf() {
  local samples="$data/$1.samples"
  [ -s "$samples" ] || return 0
  sort -g "$samples" | awk -v n="$(wc -l <"$samples")" '{ print $1, NR / n }' >"$data/$1.cdf"
}

plot() {
  gnuplot -e "set terminal pngcairo size 860,480 font 'Sans,10' noenhanced; set output '$out/$1'; set grid; set key left top" \
    -e "$2"
}

# ---------------------------------------------------------------- plots
for s in bus_via_bridge udp_to_devsim dds_echo imu_bus_round_trip; do cdf "$s"; done
if [ -s "$data/bus_via_bridge.cdf" ]; then
  plot roundtrip_cdf.png "set title 'Round trip to one simulated motor (CDF)'; set logscale x; \
    set xlabel 'round trip [us], log scale'; set ylabel 'fraction of exchanges'; set key right bottom; \
    plot '$data/udp_to_devsim.cdf' with lines lw 2 title 'bare UDP to devsim', \
         '$data/dds_echo.cdf' with lines lw 2 title 'bare DDS echo', \
         '$data/bus_via_bridge.cdf' with lines lw 2 title 'bus request through the bridge'"
fi
if [ -s "$data/imu_bus_round_trip.cdf" ]; then
  plot imu_cdf.png "set title 'IMU: bus request to IMU response (CDF)'; set xlabel 'round trip [us]'; \
    set ylabel 'fraction of requests'; set key right bottom; \
    plot '$data/imu_bus_round_trip.cdf' with lines lw 2 title 'IMUStateRequest through the bridge'"
fi

# Rate against motors, one line per protocol and devsim layout.
for protocol in Json FastBinary; do
  for layout in "" _2devsim; do
    file="$data/pvc_${protocol}${layout}.rate"
    : >"$file"
    for motors in 8 32 64; do
      c="pvc_${protocol}_${motors}${layout}"
      has_case "$c" && echo "$motors $(fig "$c" delivered_rate %.1f) $(fig "$c" bridge_cpu_per_response %.2f)" >>"$file"
    done
  done
done
if [ -s "$data/pvc_Json.rate" ]; then
  series() {
    echo "'$data/pvc_Json.rate' using 1:$1 with linespoints lw 2 pt 7 title 'Json', \
      '$data/pvc_FastBinary.rate' using 1:$1 with linespoints lw 2 pt 5 title 'FastBinary', \
      '$data/pvc_Json_2devsim.rate' using 1:$1 with points pt 6 ps 1.5 lc rgb 'dark-red' title 'Json, 2 devsim', \
      '$data/pvc_FastBinary_2devsim.rate' using 1:$1 with points pt 4 ps 1.5 lc rgb 'dark-blue' title 'FastBinary, 2 devsim'"
  }
  plot pvc_rate.png "set title 'PVC polling at request_freq 1000: responses delivered on the bus'; \
    set xlabel 'motors'; set ylabel 'responses / s'; set xtics (8, 32, 64); set xrange [0:72]; set yrange [0:*]; \
    plot x * 1000 with lines dt 2 lc rgb 'gray' title 'asked: motors x 1000/s', $(series 2)"
  plot pvc_cpu.png "set title 'PVC polling: bridge CPU time per delivered response'; \
    set xlabel 'motors'; set ylabel 'CPU us / response'; set xtics (8, 32, 64); set xrange [0:72]; \
    set yrange [0:*]; plot $(series 3)"
fi
for c in soak_32 recorder_32; do
  if [ -s "$data/$c.series" ]; then
    plot "$c.png" "set title '$c: delivered rate and bridge memory over time'; set xlabel 'time in window [s]'; \
      set ylabel 'responses / s'; set y2label 'VmRSS [MiB]'; set ytics nomirror; set y2tics; set yrange [0:*]; set y2range [0:*]; \
      plot '$data/$c.series' using 1:2 with lines lw 2 title 'delivered rate', \
           '$data/$c.series' using 1:(\$3 / 1024) axes x1y2 with lines lw 2 title 'bridge VmRSS'"
  fi
done

# ---------------------------------------------------------------- text
img() { [ -f "$out/$1" ] && printf '\n![%s](%s)\n' "$2" "$1" || true; }
latency_row() {
  echo "| $2 | $(fig "$1" median) | $(fig "$1" p90) | $(fig "$1" p99) | $(fig "$1" max) | $(fig "$1" samples) | $(fig "$1" missed) |"
}
inprocess() { sed -n "s/^ *$1 *median *\([0-9.]*\) us *p99 *\([0-9.]*\) us.*/\\$2/p" "$data/udp_roundtrip.log" 2>/dev/null | tail -1; }

{
  echo "# Bridge benchmarks"
  echo
  echo "Generated by \`$(machine command)\` ($(machine mode) run) on $(machine date)."
  echo
  echo "| Machine | |"
  echo "|---|---|"
  echo "| CPU | $(machine cpu), $(machine processors) processors |"
  echo "| Memory | $(machine memory) |"
  echo "| System | $(machine os), Linux $(machine kernel) |"
  echo "| Build | Release, $(machine compiler); Fast DDS $(machine fastdds) |"
  echo "| Load average (1, 5, 15 min) | before $(machine load_before); after $(machine load_after) |"
  echo "| Failed benchmarks | $(machine failures) |"
  echo
  echo "The machine is shared: \"other CPU\" in the tables is what the rest of the machine used during each"
  echo "window (all processors' busy time minus the bridge, devsim and the benchmark process), in cores."
  echo "Every DDS process ran with FASTDDS_BUILTIN_TRANSPORTS=SHM (the UDP round trips: on a loopback-only"
  echo "profile); devices on loopback 127.9.x.x."
  echo
  echo "## 1. Round trip to one simulated motor"
  echo
  echo "One devsim motor, asked in turn, once each per round, in one run:"
  echo "(a) a \`SystemStateRequest\` published on the bus by the benchmark process, through the \`bridge\`"
  echo "binary (\`SystemStateWorker\`), until its \`SystemStateResponse\` arrives in the benchmark's subscriber;"
  echo "(b) the same device document, \`{\"method\":\"GET\",\"reqTarget\":\"/state\"}\`, sent to the same devsim"
  echo "device with an \`orvek::udp\` client; (c) a bare DDS request/response with \`bench_dds_echo\`, a process"
  echo "that answers each \`SystemStateRequest\` with a \`SystemStateResponse\` from its listener, no device."
  echo "Times in microseconds, from publishing (or sending) to the arrival of the answer."
  echo
  echo "| Exchange | median | p90 | p99 | max | samples | missed |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  latency_row bus_via_bridge "(a) bus request through the bridge"
  latency_row udp_to_devsim "(b) bare UDP to devsim"
  latency_row dds_echo "(c) bare DDS echo"
  echo
  echo "| Ratio | median | p99 |"
  echo "|---|---:|---:|"
  echo "| (a) / (b) | $(fig ratio bridge_over_udp_median %.2f) | $(fig ratio bridge_over_udp_p99 %.2f) |"
  echo "| (a) / (c) | $(fig ratio bridge_over_dds_median %.2f) | $(fig ratio bridge_over_dds_p99 %.2f) |"
  echo "| (a) / ((b) + (c)) | $(fig ratio bridge_over_udp_plus_dds_median %.2f) | $(fig ratio bridge_over_udp_plus_dds_p99 %.2f) |"
  img roundtrip_cdf.png "Round-trip CDF"
  echo
  echo "The same run with the bus over UDP on the loopback interface (the tests' loopback-only profile,"
  echo "\`Bridge/tests/profiles/fastdds_loopback_udp.xml\`), every writer in the encoding named: the bridge by"
  echo "\"data_representation\", the benchmark and the echo alike. Medians and p99 in microseconds."
  echo
  echo "| Bus | (a) through the bridge median | p99 | (c) bare DDS echo median | p99 | (a) / (c) median | samples | missed |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for bus in "shared memory, XCDR1:" "UDP on loopback, XCDR1:_udp_xcdr1" "UDP on loopback, XCDR2:_udp_xcdr2"; do
    s=${bus#*:}
    has_case "bus_via_bridge$s" || continue
    echo "| ${bus%%:*} | $(fig "bus_via_bridge$s" median) | $(fig "bus_via_bridge$s" p99) | $(fig "dds_echo$s" median) | $(fig "dds_echo$s" p99) | $(fig "ratio$s" bridge_over_dds_median %.2f) | $(fig "bus_via_bridge$s" samples) | $(fig "bus_via_bridge$s" missed) |"
  done
  echo
  echo "In-process, \`bench_udp_roundtrip\` (a \`MotorV2Instance\` against a peer thread in the same process,"
  echo "interleaved with a bare socket; 127.0.3.250):"
  echo
  echo "| Exchange | median | p99 |"
  echo "|---|---:|---:|"
  echo "| \`MotorV2Instance::sendrecv\` | $(inprocess 'MotorV2Instance::sendrecv' 1) | $(inprocess 'MotorV2Instance::sendrecv' 2) |"
  echo "| bare socket | $(inprocess 'bare socket' 1) | $(inprocess 'bare socket' 2) |"
  echo
  echo "## 2. PVC polling throughput"
  echo
  echo "The bridge with one \`PVCStateWorker\` at \"request_freq\" 1000 on N devsim motors; the benchmark"
  echo "process subscribes to the response topic with two readers and counts what each receives during"
  echo "the window after a warm-up: \"published\" by a reader with a deep history (every response the"
  echo "bridge published), \"keep-last-1\" by a reader with the bridge's own QoS (what such a control"
  echo "program receives). CPU is the bridge's utime + stime from /proc/<pid>/stat over the same window,"
  echo "divided by the responses published. \"asked\" would be N x 1000 responses/s."
  echo
  echo "| Protocol | motors | devsim processes | published /s | published per motor [% of asked] | slowest motor [% of asked] | keep-last-1 reader /s | keep-last-1 slowest motor /s | bridge CPU [cores] | bridge CPU per response [us] | devsim CPU [cores] | subscriber CPU [cores] | other CPU [cores] | exchanges without reply (whole run) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for protocol in Json FastBinary; do
    for c in "pvc_${protocol}_8" "pvc_${protocol}_32" "pvc_${protocol}_64" "pvc_${protocol}_64_2devsim"; do
      has_case "$c" || continue
      echo "| $protocol | $(fig "$c" motors) | $(fig "$c" devsim_processes) | $(fig "$c" delivered_rate) | $(fig "$c" delivered_rate_per_source %.0f) ($(percent "$c" delivered_rate_per_source 1000)) | $(percent "$c" slowest_source_rate 1000) | $(fig "$c" keep_last_1_rate) | $(fig "$c" keep_last_1_slowest_source_rate) | $(fig "$c" bridge_cpu %.2f) | $(fig "$c" bridge_cpu_per_response %.1f) | $(fig "$c" devsim_cpu %.2f) | $(fig "$c" subscriber_cpu %.2f) | $(fig "$c" other_cpu %.2f) | $(fig "$c" failed_exchanges_whole_run) |"
    done
  done
  echo
  echo "The asked rate at 8 motors: published per motor against \"request_freq\"."
  echo
  echo "| Protocol | \"request_freq\" | published per motor /s | % of asked | slowest motor /s | bridge CPU per response [us] | other CPU [cores] |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for protocol in Json FastBinary; do
    for freq in 100 500 1000; do
      c="pvc_${protocol}_8_${freq}hz"
      [ "$freq" = 1000 ] && c="pvc_${protocol}_8"
      has_case "$c" || continue
      echo "| $protocol | $freq | $(fig "$c" delivered_rate_per_source %.1f) | $(percent "$c" delivered_rate_per_source "$freq") | $(fig "$c" slowest_source_rate %.1f) | $(fig "$c" bridge_cpu_per_response %.1f) | $(fig "$c" other_cpu %.2f) |"
    done
  done
  echo
  awk -F'\t' '$1 == "pvc_poll" && $2 !~ /^(recorder_32|unplugged_)/ && $3 == "bridge_exit_status" { status[$2] = $4 }
    $1 == "pvc_poll" && $2 !~ /^(recorder_32|unplugged_)/ && $3 == "bridge_stop_time" { took[$2] = $4 }
    END {
      for (c in status) {
        if (status[c] != 0) { bad = bad sprintf(" %s (exit status %d, %.1f s after SIGINT);", c, status[c], took[c]) }
        if (took[c] > longest) longest = took[c]
      }
      if (length(status) == 0) exit
      if (bad == "") printf "Every bridge of this section and of the soak without recorder stopped in order on SIGINT (exit status 0), the slowest in %.1f s.\n", longest
      else printf "Bridges that did not stop in order on SIGINT:%s the figures of their windows stand.\n", bad
    }' "$figures"
  img pvc_rate.png "Delivered rate against motors"
  img pvc_cpu.png "Bridge CPU per response against motors"
  echo
  echo "### With DDS Security"
  echo
  echo "The same exchanges with DDS Security on, in the same run: keys from \`make-keys.sh\` (authentication,"
  echo "access control, discovery, metadata and data encrypted with AES-GCM); the bridge and the echo hold the"
  echo "bridge's keys, the benchmark process a controller's. Round trips in microseconds."
  echo
  echo "| Exchange | off median | on median | on / off | off p99 | on p99 | on / off |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for row in "(a) through the bridge, shared memory:bus_via_bridge:" "(c) bare DDS echo, shared memory:dds_echo:" \
    "(a) through the bridge, UDP on loopback:bus_via_bridge:_udp_xcdr1" "(c) bare DDS echo, UDP on loopback:dds_echo:_udp_xcdr1"; do
    name=${row%%:*}
    rest=${row#*:}
    off="${rest%%:*}${rest#*:}"
    on="${off}_secure"
    has_case "$on" || continue
    echo "| $name | $(fig "$off" median) | $(fig "$on" median) | $(ratio "$on" "$off" median) | $(fig "$off" p99) | $(fig "$on" p99) | $(ratio "$on" "$off" p99) |"
  done
  echo
  echo "PVC polling with one reader in the benchmark process, off and on (with Fast DDS 3.1.2 and security"
  echo "on, a second reader of the topic in the same participant made both fail to decrypt most samples):"
  echo
  echo "| PVC polling, 32 motors, shared memory | published /s off | on | bridge CPU per response off [us] | on [us] | on / off | other CPU off / on [cores] |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for protocol in Json FastBinary; do
    off="pvc_${protocol}_32_one_reader"
    on="pvc_${protocol}_32_secure"
    has_case "$on" || continue
    echo "| $protocol | $(fig "$off" delivered_rate) | $(fig "$on" delivered_rate) | $(fig "$off" bridge_cpu_per_response %.1f) | $(fig "$on" bridge_cpu_per_response %.1f) | $(ratio "$on" "$off" bridge_cpu_per_response) | $(fig "$off" other_cpu %.2f) / $(fig "$on" other_cpu %.2f) |"
  done
  echo
  echo "### With the figures for Prometheus"
  echo
  echo "The same polling with \"metrics\" on and the bridge's /metrics scraped every 100 ms over the loopback"
  echo "(ten times a usual rate) for the whole run, against the same case with it off, in the same run."
  echo
  echo "| PVC polling, 32 motors | published /s off | on | bridge CPU per response off [us] | on [us] | on / off | scrapes (failed) | bytes per scrape |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for protocol in Json FastBinary; do
    off="pvc_${protocol}_32"
    on="pvc_${protocol}_32_metrics"
    has_case "$on" || continue
    echo "| $protocol | $(fig "$off" delivered_rate) | $(fig "$on" delivered_rate) | $(fig "$off" bridge_cpu_per_response %.1f) | $(fig "$on" bridge_cpu_per_response %.1f) | $(ratio "$on" "$off" bridge_cpu_per_response) | $(fig "$on" metrics_scrapes) ($(fig "$on" metrics_scrapes_failed)) | $(fig "$on" metrics_bytes_per_scrape) |"
  done
  echo
  echo "## 3. Set-points at robot rate"
  echo
  echo "A control program (the benchmark process, one participant) publishes one \`PositionControlRequest\`"
  echo "(reply_enable true) to every joint per millisecond on absolute deadlines, through the bridge's"
  echo "\`PositionControlWorker\` (Json) to devsim motors; \"with polling\": a \`PVCStateWorker\` polls every"
  echo "joint at 1000 Hz (FastBinary) beside it. Each set-point's position is its cycle's number, so that"
  echo "each response names the request it answers. Over the window after a warm-up: the set-points"
  echo "answered \"OK\" by a response naming them; bridge CPU per response it published (set-point answers and"
  echo "polls). Over the whole run: every set-point published was taken from the bus by the bridge (the"
  echo "bridge status's per-device count) or lost on the bus (the request topics are best effort); every one"
  echo "taken was received by its device (devsim's count), replaced in the bridge's one-request slot by a"
  echo "newer one while it waited (the status's count), or lost in the bridge. \"before\": the same with the"
  echo "bridge before the request path was rebuilt (BENCH_BEFORE), which publishes no status: its counts are"
  echo "unknown."
  echo
  echo "| case | joints | polling beside | answered | slowest joint | polls published | slowest joint's polls | bridge CPU per response [us] | bridge CPU [cores] | taken by the bridge (run) | replaced (run) | lost on the bus (run) | lost in the bridge (run) | time-outs (run) | control cycles skipped | other CPU [cores] | load before |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in setpoints_8 setpoints_8_poll setpoints_16 setpoints_16_poll setpoints_32 setpoints_32_poll setpoints_32_here \
    setpoints_8_before setpoints_16_before setpoints_32_before; do
    has_case "$c" || continue
    poll=no
    [ "$(fig "$c" poll_freq)" != 0 ] && poll=yes
    echo "| $c | $(fig "$c" joints) | $poll | $(fig "$c" answered %.2f) % | $(fig "$c" answered_slowest_joint %.2f) % | $(fig "$c" polls_published %.2f) | $(fig "$c" polls_published_slowest_joint %.2f) | $(fig "$c" bridge_cpu_per_response %.1f) | $(fig "$c" bridge_cpu %.2f) | $(fig "$c" taken_by_bridge_run) | $(fig "$c" replaced_run) | $(fig "$c" lost_on_bus_run) | $(fig "$c" lost_in_bridge_run) | $(fig "$c" timeouts_run) | $(fig "$c" control_cycles_skipped) | $(fig "$c" other_cpu %.2f) | $(fig "$c" load_1min_before %.2f) |"
  done
  echo
  echo "Every response named a set-point published to its joint, once: responses naming none, duplicates"
  echo "and responses not \"OK\" over all cases: $(awk -F'\t' '$1 == "set_points" && ($3 == "responses_naming_no_request" || $3 == "duplicate_responses" || $3 == "not_ok_responses") { n += $4 } END { printf "%d", n }' "$figures")."
  if has_case setpoints_32_here_to_device; then
    echo
    echo "Latency from publishing a set-point to its datagram's arrival at the device (32 joints, the motors"
    echo "played by the benchmark process on loopback, arrival dated by the kernel), in microseconds:"
    echo
    echo "| Path | median | p90 | p99 | max | samples | missed |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    latency_row setpoints_32_here_to_device "bus publish → datagram at the device"
  fi
  if has_case robot_32 || has_case robot_16 || has_case robot_64; then
    echo
    echo "### The whole robot in one command a cycle"
    echo
    echo "A controller (the benchmark process, one participant) publishes one \`RobotCommand\` for N joints"
    echo "per millisecond on absolute deadlines through the bridge's \`RobotCycleWorker\` to devsim motors and"
    echo "reads \`RobotState\` with a keep-last-1 reader. Over the window after a warm-up: the commands whose"
    echo "state came with \`complete\` true, came incomplete, or never reached the reader; from a command's"
    echo "publication to its state's arrival; the bridge's CPU time per joint and cycle, and the controller's"
    echo "per cycle (all its threads). The floor, in the same run just before, on the same motors and"
    echo "processors: the set-point datagram the bridge sends, sent bare to every joint a millisecond, all N"
    echo "in flight at once on one epoll, their replies waited for until each has come or the millisecond is"
    echo "over; CPU time of the sending thread per exchange. Load: the machine's"
    echo "1-minute load average before the floor, before the controller's window and after it."
    echo
    echo "| case | joints | bridge CPU per joint and cycle [us] | floor per exchange [us] | bridge / floor | cycles complete | incomplete | states not received | command→state p50 [us] | p99 [us] | max [us] | controller CPU per cycle [us] | bridge CPU [cores] | other CPU [cores] | load (floor, before, after) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for c in robot_16 robot_32 robot_64; do
      has_case "$c" || continue
      echo "| $c | $(fig "$c" joints) | $(fig "$c" bridge_cpu_per_response %.2f) | $(fig "$c" floor_cpu_per_exchange %.2f) | $(fig "$c" bridge_over_floor %.2f) | $(fig "$c" cycles_complete %.2f) % | $(fig "$c" cycles_incomplete) | $(fig "$c" states_not_received) | $(fig "$c" command_to_state_p50) | $(fig "$c" command_to_state_p99) | $(fig "$c" command_to_state_max) | $(fig "$c" controller_cpu_per_cycle %.1f) | $(fig "$c" bridge_cpu %.2f) | $(fig "$c" other_cpu %.2f) | $(fig "$c" load_1min_floor %.2f), $(fig "$c" load_1min_before %.2f), $(fig "$c" load_1min_after %.2f) |"
    done
    echo
    echo "Aims: 32 joints at least 99.9 % of cycles complete, the bridge at most 1.3 times the floor per joint"
    echo "and cycle, command→state p99 at most 1 ms; 64 joints at least 99.5 % complete. The worker's own"
    echo "counts over each whole run (the bridge status's last sample), cycles complete / incomplete / set-points"
    echo "replaced / late replies:$(for c in robot_16 robot_32 robot_64; do has_case "$c" && printf ' %s %s / %s / %s / %s;' "$c" "$(fig "$c" worker_cycles_complete_run)" "$(fig "$c" worker_cycles_incomplete_run)" "$(fig "$c" worker_set_points_replaced_run)" "$(fig "$c" worker_late_replies_run)"; done)"
  fi
  echo
  echo "## 4. Determinism under load"
  echo
  echo "32 joints polled at 1000 Hz (FastBinary), the motors played by the benchmark process (answering"
  echo "from a SCHED_FIFO thread where permitted, as hardware the load does not slow). Round lateness: the"
  echo "start of each polling round against its deadline; interval: between consecutive responses of one"
  echo "joint, as the reader received them and as their timestamps (the reply's arrival) tell. \"busy\": one"
  echo "spinning process per processor beside the bridge for the whole run; \"fifo\": the bridge as the"
  echo "real-time drop-in runs it (SCHED_FIFO 40, memory locked). Microseconds."
  echo
  echo "| case | round lateness p50 | p99 | p99.9 | max | deadlines missed | interval (received) p50 | p99 | p99.9 | max | interval (timestamps) p99 | p99.9 | max | polls published | bridge CPU per response [us] |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in determinism_idle_normal determinism_idle_fifo determinism_busy_normal determinism_busy_fifo; do
    has_case "$c" || continue
    echo "| $c | $(fig "$c" round_lateness_p50) | $(fig "$c" round_lateness_p99) | $(fig "$c" round_lateness_p999) | $(fig "$c" round_lateness_max) | $(fig "$c" deadlines_missed) | $(fig "$c" interval_arrival_p50) | $(fig "$c" interval_arrival_p99) | $(fig "$c" interval_arrival_p999) | $(fig "$c" interval_arrival_max) | $(fig "$c" interval_timestamp_p99) | $(fig "$c" interval_timestamp_p999) | $(fig "$c" interval_timestamp_max) | $(fig "$c" polls_published %.1f) % | $(fig "$c" bridge_cpu_per_response %.1f) |"
  done
  echo
  echo "## 5. IMU end to end"
  echo
  echo "imusim streams 0x91 frames at $(fig imu_setup frame_rate) Hz on a pseudo-terminal; the bridge runs with"
  echo "\"use_imu\", an \`IMU\` device (\"baud_rate\" 921600, \"sleep_microseconds\" $(fig imu_setup sleep_microseconds))"
  echo "and an \`IMUStateWorker\`."
  echo "Latency: \`IMUStateRequest\` on the bus to its \`IMUStateResponse\`, one at a time, with the worker's"
  echo "polling at 1 Hz (responses stamped before a request was sent are not taken as its answer)."
  echo
  echo "| Exchange | median | p90 | p99 | max | samples | missed |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  latency_row imu_bus_round_trip "IMU request through the bridge [us]"
  echo
  echo "Responses with a status other than \"OK\" during the latency run: $(fig imu_bus_round_trip not_ok_responses)."
  img imu_cdf.png "IMU round-trip CDF"
  echo
  echo "| \"request_freq\" | delivered /s | not \"OK\" | bridge CPU [cores] | bridge CPU per response [us] | other CPU [cores] |"
  echo "|---:|---:|---:|---:|---:|---:|"
  for c in $(awk -F'\t' '$2 ~ /^imu_poll_/ { print $2 }' "$figures" | sort -u -t_ -k3 -n); do
    echo "| $(fig "$c" request_freq) | $(fig "$c" delivered_rate %.1f) | $(fig "$c" not_ok_responses) | $(fig "$c" bridge_cpu %.3f) | $(fig "$c" bridge_cpu_per_response %.1f) | $(fig "$c" other_cpu %.2f) |"
  done
  echo
  echo "Age of the frame in each polled response: from the writing of its frame to the terminal to the"
  echo "writing of the newest frame before the response's timestamp (0 when it carried the newest)."
  echo "imusim numbers its frames through system_time_ms and notes when each reached the terminal."
  echo
  echo "| \"request_freq\" | median [ms] | p90 [ms] | p99 [ms] | max [ms] | responses dated | not \"OK\" |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  for c in $(awk -F'\t' '$2 ~ /^imu_age_/ { print $2 }' "$figures" | sort -u -t_ -k3 -n); do
    echo "| $(fig "$c" request_freq) | $(fig "$c" median %.2f) | $(fig "$c" p90 %.2f) | $(fig "$c" p99 %.2f) | $(fig "$c" max %.2f) | $(fig "$c" samples) | $(fig "$c" not_ok_responses) |"
  done
  echo
  echo "## 6. Soak"
  echo
  if has_case soak_32; then
    echo "PVC polling, Json, 32 motors, \"request_freq\" 1000, recorder off, $(fig soak_32 window) s window:"
    echo
    echo "| delivered /s | per motor /s | slowest motor /s | bridge CPU per response [us] | bridge VmRSS at start [KiB] | at end [KiB] | exchanges without reply | other CPU [cores] |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    echo "| $(fig soak_32 delivered_rate) | $(fig soak_32 delivered_rate_per_source) | $(fig soak_32 slowest_source_rate) | $(fig soak_32 bridge_cpu_per_response %.1f) | $(fig soak_32 bridge_rss_start) | $(fig soak_32 bridge_rss_end) | $(fig soak_32 failed_exchanges_whole_run) | $(fig soak_32 other_cpu %.2f) |"
    img soak_32.png "Soak: rate and memory over time"
  else
    echo "Not run (scripts/bench.sh --soak)."
  fi
  if has_case recorder_32; then
    echo
    echo "The same with the recorder on, $(fig recorder_32 window) s from the bridge's start. The recorder streams"
    echo "its items into the dump file from a writer thread (\"dump writer\"); \"lost\" is what it reported"
    echo "dropped (queue full or a failed write); \"dump − devsim traffic\" is the items in the dump minus the"
    echo "requests and replies devsim counted (0: every exchange recorded; exchanges without reply make it"
    echo "smaller by their late replies). Writer CPU per item: the writer thread's CPU time over the run"
    echo "divided by the items written; the pushes on the device threads are in the bridge's CPU per response,"
    echo "to compare with the soak without recorder above."
    echo
    echo "| delivered /s | items in the dump | lost | dump − devsim traffic | exchanges without reply | VmRSS after start-up [KiB] | after the first minute [KiB] | at the end [KiB] | growth after the first minute [KiB] | writer CPU per item [us] | bridge CPU per response [us] | stop [s] | exit status |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    echo "| $(fig recorder_32 delivered_rate) | $(fig recorder_32 dumped_items) | $(fig recorder_32 lost_items) | $(fig recorder_32 dump_minus_devsim_traffic) | $(fig recorder_32 failed_exchanges_whole_run) | $(fig recorder_32 bridge_rss_after_start) | $(fig recorder_32 bridge_rss_after_first_minute) | $(fig recorder_32 bridge_rss_end) | $(fig recorder_32 rss_growth_after_first_minute) | $(fig recorder_32 writer_cpu_per_item %.2f) | $(fig recorder_32 bridge_cpu_per_response %.1f) | $(fig recorder_32 bridge_stop_time %.2f) | $(fig recorder_32 bridge_exit_status) |"
    img recorder_32.png "Recorder: rate and memory over time"
  fi
  if has_case unplugged_32_of_32 || has_case unplugged_2_of_8; then
    echo
    echo "## 7. Log with unplugged motors"
    echo
    echo "PVC polling, Json, \"request_freq\" 1000, with some motors configured on addresses where nothing"
    echo "answers; recorder on. Log growth: bytes the bridge printed during the window per second. Failures in"
    echo "the log: the unplugged motors' \"No response\" failures printed in full plus those counted in summary"
    echo "lines; exchanges: their requests in the dump (each one failed)."
    echo
    echo "| motors | unplugged | window [s] | log growth [bytes/s] | exchanges with unplugged motors | failures in the log | not in the log | exit status |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    for c in unplugged_2_of_8 unplugged_32_of_32; do
      has_case "$c" || continue
      echo "| $(fig "$c" motors) | $(fig "$c" unplugged) | $(fig "$c" window) | $(fig "$c" bridge_log_rate) | $(fig "$c" exchanges_with_unplugged) | $(fig "$c" failures_in_log) | $(fig "$c" failures_not_in_log) | $(fig "$c" bridge_exit_status) |"
    done
  fi
  echo
  if compgen -G "$data/profile_*.txt" >/dev/null; then
    echo
    echo "## 8. Where the bridge's time goes"
    echo
    echo "\`perf record -g\` on the bridge while it polls 32 motors at 1000 Hz, and while a control program"
    echo "sends 16 joints a Json set-point each per millisecond (bench/profile.sh); \`*_before.txt\`: the bridge"
    echo "before the request path was rebuilt, sampled in the same run. The whole summaries are in"
    echo "[profiles/](profiles/)."
    for f in "$data"/profile_*.txt; do
      echo
      echo "\`$(basename "$f")\`:"
      echo
      echo '```'
      sed -n '1,/^## own time/p' "$f" | grep -v '^## own time'
      sed -n '/^## own time/,/^$/p' "$f" | head -16
      echo '```'
    done
  fi
  echo
  echo "Every figure of the run is in [figures.tsv](figures.tsv) (benchmark, case, metric, value, unit)."
} >"$report"
echo "report: $report"
