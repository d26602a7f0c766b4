#!/usr/bin/env bash
# Installs the Debian packages the whole project builds and tests with. Safe to run
# again: it only calls apt when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libpng-dev librsvg2-dev libcairo2-dev
  libbrotli-dev libarchive-dev libicu-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ruby python3 procps curl
  minisign
  blender xvfb xauth
  librsvg2-bin xdg-utils libglib2.0-bin
  dbus xdotool imagemagick x11-apps
  nodejs chromium
  libidn2-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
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

# The window's page: font, DOM and browser-driver packages, exactly as locked.
frontend="$(dirname "$0")/../frontend"
if [ -f "$frontend/package-lock.json" ]; then
  if ! (cd "$frontend" && npm ls --all >/dev/null 2>&1); then
    (cd "$frontend" && npm ci --no-audit --no-fund)
  fi
fi
