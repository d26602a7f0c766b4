#!/usr/bin/env bash
# Builds the libFuzzer programs in fuzz/ with clang and runs each one for the
# given number of minutes (default 1), a few at a time. Inputs found are kept
# in build/fuzz/found/<target>/ (new corpus entries) and crashes in
# build/fuzz/artifacts/<target>/; copy a crash into fuzz/crashes/<target>/ once
# it is fixed so the replay test keeps it fixed.
# Usage: scripts/fuzz.sh [minutes] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-1}"
shift || true
parallel="${FUZZ_PARALLEL:-3}"
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DZELVO_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" >/dev/null
cmake --build "$build" --target fuzz-targets -j "${FUZZ_JOBS:-3}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run_one() {
  local name="$1"
  mkdir -p "$build/found/$name" "$build/artifacts/$name"
  local crashes=()
  [ -d "fuzz/crashes/$name" ] && crashes=("fuzz/crashes/$name")
  nice "$build/fuzz/fuzz-$name" -max_total_time=$((minutes * 60)) -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
    "$build/found/$name" "fuzz/corpus/$name" "${crashes[@]}" >"$build/$name.log" 2>&1
  local status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || echo "?")
  if [ "$status" -eq 0 ]; then
    echo "fuzz-$name: ok, $runs executions"
  else
    echo "fuzz-$name: FAILED (exit $status), see $build/$name.log and $build/artifacts/$name/"
  fi
  return "$status"
}

failed=0
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
