#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#
#   scripts/test.sh [--all]
#
# With --all, and always when CI=true, the run goes on with
#   build-asan/       AddressSanitizer + UndefinedBehaviorSanitizer: every test;
#   build-tsan/       ThreadSanitizer: the tests of the worker engine, the UDP client,
#                     the health counters, the bridge process and its scraped figures;
#   scripts/fuzz.sh   every libFuzzer target for FUZZ_SECONDS (default 20) seconds;
#                     a longer search is scripts/fuzz.sh SECONDS on its own.
# A sanitizer report from any process, test programs and the programs they start alike,
# fails the run; the reports stay in build-*/sanitizer-reports/. The suppressions, for
# the middleware only, are in scripts/sanitizers/. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all=false
case "${1:-}" in
  --all) all=true ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac
[[ ${CI:-} == true ]] && all=true

# DDS discovery and data stay in shared memory: nothing leaves the machine.
export FASTDDS_BUILTIN_TRANSPORTS=SHM
jobs=$(nproc)
supp=$root/scripts/sanitizers

timings=()
# The stage under way: a failing one ends the run (set -e), and its time is printed too.
current= current_started=0
stage_time() { printf '%-22s %5d s' "$1" $((SECONDS - $2)); }
stage() {
  current=$1 current_started=$SECONDS
  shift
  echo "== $current"
  "$@"
  timings+=("$(stage_time "$current" "$current_started")")
  current=
}
print_timings() {
  [[ -n $current ]] && timings+=("$(stage_time "$current" "$current_started")  (failed)")
  ((${#timings[@]})) || return 0
  echo "== stage times"
  printf '%s\n' "${timings[@]}"
}
trap print_timings EXIT

# build_tree DIR [CMAKE-OPTION...] [-- TARGET...]
build_tree() {
  local dir=$1 options=() targets=()
  shift
  while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
  (($#)) && shift && targets=(--target "$@")
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

# ctest in a sanitizer build, with every process's reports written under REPORTS (set
# into the sanitizer options by the caller). Each test runs once: a failure is a fault,
# of the test or of the code. A report fails the stage whatever the tests say.
sanitized_ctest() {
  local dir=$1 reports=$2
  shift 2
  local status=0
  ctest --test-dir "$dir" -j"$jobs" --timeout 600 --output-on-failure "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:" >&2
    cat "$reports"/* >&2
    return 1
  fi
  return "$status"
}

fresh_reports() {
  rm -rf "$1"
  mkdir -p "$1"
}

# Left out under ASan/UBSan:
# - the death test that proves the test payloads' guard page faults: ASan reports that
#   fault, and its own checks stand in for the guard page in this build;
# - the test that runs the device factory out of file descriptors: UBSan's vptr check
#   probes memory through a pipe, finds no descriptor for it and reports a bad vptr;
# - the test that BRIDGE_LOCK_MEMORY locks the bridge's pages: ASan intercepts mlockall
#   and makes it succeed without locking anything.
asan_excluded='^(GuardedPayloadDeathTest\.ReadingPastTheEndFaults|UdpDeviceFactory\.DeviceWhoseInitFailsIsDestroyedWithItsSockets|BridgeCommandLine\.LocksMemoryOnlyWhenAsked)$'

asan_tests() {
  local reports=$root/build-asan/sanitizer-reports
  fresh_reports "$reports"
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    sanitized_ctest build-asan "$reports" -E "$asan_excluded"
}

tsan_targets=(engine_test worker_conversion_test bridge_e2e_test udp_test udp_device_test port_quarantine_test
  fault_injection_test answer_integrity_test imu_device_test imu_bridge_test recorder_test failure_summary_test
  long_run_test exchange_loop_test poll_schedule_test device_health_test bridge_status_test service_watchdog_test
  arrival_integrity_test set_point_burst_test journal_log_test refusal_summary_test refusal_flood_test
  bus_requests_test metrics_scrape_test robot_cycle_test robot_watchdog_test)

# Only the listed test programs are built; ctest stands in "<name>_NOT_BUILT" for the
# others.
tsan_excluded='_NOT_BUILT$'

tsan_tests() {
  local reports=$root/build-tsan/sanitizer-reports
  fresh_reports "$reports"
  TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1" \
    sanitized_ctest build-tsan "$reports" -E "$tsan_excluded"
}

install_options=()
$all && install_options=(--fuzz)
stage "install dependencies" ./scripts/install-deps.sh "${install_options[@]}"
stage "build" build_tree build
stage "test" ctest --test-dir build --output-on-failure --timeout 300 -j"$jobs"
stage "demo" ./scripts/check-demo.sh
$all || exit 0

stage "asan+ubsan build" build_tree build-asan -DBRIDGE_SANITIZE=ON
stage "asan+ubsan test" asan_tests
stage "tsan build" build_tree build-tsan -DBRIDGE_TSAN=ON -- "${tsan_targets[@]}"
stage "tsan test" tsan_tests
stage "fuzz" ./scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
