#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Safe to run again: it only calls apt
# (and npm) when something is missing.
#
# Usage: scripts/install-deps.sh           what building and running the program needs
#        scripts/install-deps.sh --tests   that, and what the tests, fuzzing and benchmarks need
# ./run.sh installs the first list, ./test.sh (and so CI) both.
set -euo pipefail

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: scripts/install-deps.sh [--tests]" >&2; exit 2 ;;
esac

# Building and running the program. The configure step checks for GoogleTest, Ruby and
# Python even when only the program is built, so they are here too; the page is put
# together by Node.js, whose npm fetches its font.
BUILD_AND_RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libpng-dev librsvg2-dev libcairo2-dev
  libbrotli-dev libarchive-dev libicu-dev zlib1g-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  googletest libgtest-dev libgmock-dev
  ruby python3 librsvg2-bin
  nodejs
  # At run time: TLS roots for the service, the desktop's session bus, xdg-mime for the
  # pairing-link handler, gio/xdg-open for links and gapplication for the launcher's Quit,
  # pgrep/ps for finding running applications, and pkexec for the steps that need
  # administrator rights.
  ca-certificates openssl dbus xdg-utils libglib2.0-bin procps pkexec
)

# Only the tests, the fuzzing and sanitizer builds and the benchmarks.
TEST_PACKAGES=(
  git ccache curl
  libbenchmark-dev
  clang-16 libclang-rt-16-dev
  minisign
  blender xvfb xauth xdotool imagemagick x11-apps
  desktop-file-utils
  chromium
)

packages=("${BUILD_AND_RUN_PACKAGES[@]}")
if [ "$with_tests" -eq 1 ]; then packages+=("${TEST_PACKAGES[@]}"); fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# npm comes with some Node.js builds and is a package of its own in Debian's; asking apt
# for it next to a Node.js that already carries it would conflict.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The window's page, exactly as locked: its font for the program; the DOM and
# browser-driver packages only for the tests.
frontend="$(dirname "$0")/../frontend"
if [ -f "$frontend/package-lock.json" ]; then
  npm_scope=()
  if [ "$with_tests" -eq 0 ]; then npm_scope=(--omit=dev); fi
  if ! (cd "$frontend" && npm ls --all "${npm_scope[@]}" >/dev/null 2>&1); then
    (cd "$frontend" && npm ci --no-audit --no-fund "${npm_scope[@]}")
  fi
fi
