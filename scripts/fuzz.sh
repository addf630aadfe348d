#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ in a separate clang build directory and
# runs each for a bounded time from its committed seed corpus.
#
#   scripts/fuzz.sh [seconds-per-target]      (default 30)
#
# Environment: FUZZ_BUILD_DIR (default <repository>/build-fuzz),
# FUZZ_CC / FUZZ_CXX (default clang / clang++).
# Exit status 1 when any target crashes or breaks an invariant; the failing
# input is left in <build>/fuzz/artifacts/<target>/.
set -euo pipefail

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
# Fuzz targets that bring up DDS must keep it off the network.
export FASTDDS_BUILTIN_TRANSPORTS=SHM

cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIDGE_FUZZ=ON -DBRIDGE_BUILD_TESTS=OFF >/dev/null

mapfile -t targets < "$build/fuzz/fuzz_targets.txt"
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in fuzz/CMakeLists.txt" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

failed=()
for target in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/$target
  corpus=$build/fuzz/corpus/$target
  artifacts=$build/fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  [[ -d $seeds ]] && dirs+=("$seeds")
  log=$build/fuzz/$target.log
  echo "== $target: ${seconds}s"
  started=$SECONDS
  # The targets' own output (start-up messages of the configuration loader) is dropped.
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" 2>"$log"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "== $target: passed after $((SECONDS - started))s: $runs runs ($rate/s), $coverage," \
      "$added new inputs, corpus $(find "$corpus" -type f | wc -l) files"
  else
    tail -n 60 "$log" >&2
    echo "== $target: FAILED after $((SECONDS - started))s (log: $log)" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}; inputs in $build/fuzz/artifacts/" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) ran ${seconds}s each without a failure"
