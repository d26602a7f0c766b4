#!/usr/bin/env bash
# Installs what is missing, builds the default preset and starts the connector
# from the build tree; arguments (such as a pairing link) are passed on.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset); try: xvfb-run ./run.sh" >&2
  exit 2
fi

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default -G Ninja >/dev/null
cmake --build --preset default -j "$jobs" --target drevon-connector
exec "build/default/Zelvo Connector.app/Contents/MacOS/drevon-connector" "$@"
