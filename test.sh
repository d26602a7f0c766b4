#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test.
# Usage: ./test.sh [preset] [program ...]
#   preset: default or asan (AddressSanitizer + UndefinedBehaviorSanitizer).
#   program: build only these test programs (e.g. pairing_test fuzz-replay)
#   and run only their tests; all of them when none is named.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
shift || true
programs=("$@")

scripts/install-deps.sh --tests

jobs=$(nproc 2>/dev/null || echo 2)
# Sanitizer findings end the test that made them, leaks included.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cmake --preset "$preset" -G Ninja
if [ ${#programs[@]} -eq 0 ]; then
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
else
  cmake --build --preset "$preset" -j "$jobs" --target "${programs[@]}"
  labels=$(IFS='|'; echo "${programs[*]}")
  ctest --preset "$preset" -j "$jobs" -L "^(${labels})\$"
fi
