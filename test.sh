#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test.
# Usage: ./test.sh [preset]   (preset: default or asan)
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" -G Ninja
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
