#!/usr/bin/env bash
# A new user's Debian 12, repeated: minimal bookworm file trees made with debootstrap, this
# repository cloned into them, and the README's two commands run inside as root.
#   run tree:  ./run.sh under xvfb-run in an untouched tree (so only the packages building and
#              running need are there) until the program's window shows.
#   test tree: ./test.sh, then ./run.sh under xvfb-run until the window shows.
# Each step's time is printed. It takes tens of minutes, downloads about a gigabyte and needs
# some 15 GB of free disk for the two trees, so it is run by hand before a release or after a
# change to the package lists, not by CI.
#
# Usage (as root): scripts/fresh-debian-check.sh [work-folder]
#   work-folder  where the trees are made (default: a new folder under /var/tmp); it is left
#                in place for a look afterwards; remove it with rm -rf once nothing is mounted.
# Environment:
#   FRESH_BRANCH   the branch to clone (default: the one checked out here)
#   FRESH_MIRROR   the Debian mirror debootstrap reads (default: http://deb.debian.org/debian)
#   FRESH_STEPS    which trees to make: "run test" (default), "run" or "test"
#   WINDOW_LIMIT   seconds ./run.sh may take to show its window (default: 3600)
# To spare a shared machine's other work, start it under taskset: the build inside takes
# `nproc` jobs, and nproc counts only the cores the affinity allows.
set -euo pipefail

say() { echo "fresh-debian-check: $*"; }
fail() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
source_repo="$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)"
branch="${FRESH_BRANCH:-$(git -C "$source_repo" rev-parse --abbrev-ref HEAD)}"
mirror="${FRESH_MIRROR:-http://deb.debian.org/debian}"
steps="${FRESH_STEPS:-run test}"
window_limit="${WINDOW_LIMIT:-3600}"
work="${1:-$(mktemp -d /var/tmp/zelvo-fresh-debian.XXXXXX)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[$i]}" 2>/dev/null || true; done
  mounted=()
}
trap unmount_all EXIT

mount_tree() {
  local tree="$1"
  mount -t proc proc "$tree/proc" && mounted+=("$tree/proc")
  # Recursive binds, made slaves so that unmounting them later leaves the machine's own alone.
  mount --rbind /sys "$tree/sys" && mount --make-rslave "$tree/sys" && mounted+=("$tree/sys")
  mount --rbind /dev "$tree/dev" && mount --make-rslave "$tree/dev" && mounted+=("$tree/dev")
}

# Runs a command as root inside a tree, with a login-like environment and nothing of ours.
in_tree() {
  local tree="$1"
  shift
  chroot "$tree" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# The base: debootstrap's minimal variant, plus what every installed system has that a bare
# tree lacks: /etc/hosts, and this machine's apt sources, apt network settings and local CA
# certificates, so packages and npm downloads go the way they go here.
base="$work/base"
if [ ! -f "$base/.fresh-base-done" ]; then
  rm -rf "$base"
  say "debootstrap --variant=minbase bookworm from $mirror"
  start=$SECONDS
  debootstrap --variant=minbase bookworm "$base" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap (log: $work/debootstrap.log)"; }
  say "debootstrap took $(minutes $((SECONDS - start)))"
  cp /etc/hosts "$base/etc/hosts"
  cp /etc/resolv.conf "$base/etc/resolv.conf" 2>/dev/null || true
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null || compgen -G "/etc/apt/sources.list.d/*.list" >/dev/null ||
     [ -s /etc/apt/sources.list ]; then
    rm -f "$base/etc/apt/sources.list"
    [ -s /etc/apt/sources.list ] && cp /etc/apt/sources.list "$base/etc/apt/sources.list"
    for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
      [ -f "$file" ] && cp "$file" "$base/etc/apt/sources.list.d/"
    done
  fi
  for file in /etc/apt/apt.conf.d/*; do
    [ -f "$file" ] && grep -q 'Acquire::' "$file" && cp "$file" "$base/etc/apt/apt.conf.d/"
  done
  for folder in /etc/apt/keyrings /etc/apt/trusted.gpg.d /etc/apt/auth.conf.d; do
    [ -d "$folder" ] && mkdir -p "$base$folder" && cp -a "$folder/." "$base$folder/"
  done
  mkdir -p "$base/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$base/usr/local/share/ca-certificates/" 2>/dev/null || true
  touch "$base/.fresh-base-done"
fi

# A copy of the base with the repository cloned into /root/zelvo-connector.
new_tree() {
  local tree="$1"
  rm -rf "$tree"
  cp -a "$base" "$tree"
  rm -f "$tree/.fresh-base-done"
  git clone -q --branch "$branch" "$source_repo" "$tree/root/zelvo-connector"
  say "$(basename "$tree"): cloned $branch at $(git -C "$tree/root/zelvo-connector" log -1 --format='%h %s' | cut -c1-100)"
}

# Starts ./run.sh on a virtual display with a session bus of its own (as a desktop has) and
# waits until a visible window named "Zelvo Connector" exists; prints the time taken.
run_until_window() {
  local tree="$1"
  cat > "$tree/root/until-window.sh" <<EOF
#!/bin/bash
cd /root/zelvo-connector
./run.sh > /root/run.log 2>&1 &
program=\$!
start=\$SECONDS
while :; do
  window=\$(xdotool search --onlyvisible --name '^Zelvo Connector\$' 2>/dev/null | head -n 1 || true)
  if [ -n "\$window" ]; then
    echo "window \$window \"\$(xdotool getwindowname "\$window")\" \$(xdotool getwindowgeometry "\$window" | tr -s ' \n' ' ') after \$((SECONDS - start)) s"
    kill \$program 2>/dev/null; wait \$program 2>/dev/null
    exit 0
  fi
  if ! kill -0 \$program 2>/dev/null; then
    wait \$program; echo "./run.sh ended (status \$?) before a window showed; its last lines:"; tail -n 30 /root/run.log; exit 1
  fi
  if [ \$((SECONDS - start)) -gt $window_limit ]; then
    echo "no window after $window_limit s; the last lines of ./run.sh:"; tail -n 30 /root/run.log; kill \$program; exit 1
  fi
  sleep 2
done
EOF
  chmod +x "$tree/root/until-window.sh"
  in_tree "$tree" xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- /root/until-window.sh
}

if [[ " $steps " == *" run "* ]]; then
  tree="$work/run-tree"
  new_tree "$tree"
  mount_tree "$tree"
  # The display, the session bus a desktop gives its programs and the window finder are this
  # check's own tools here, not what ./run.sh is asked to bring.
  say "run-tree: installing the check's display tools (xvfb xauth dbus xdotool)"
  in_tree "$tree" bash -c 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends xvfb xauth dbus xdotool >/dev/null' ||
    fail "run-tree: installing the display tools"
  say "run-tree: ./run.sh under xvfb-run in an untouched tree"
  start=$SECONDS
  found=$(run_until_window "$tree") || { echo "$found"; fail "run-tree: ./run.sh showed no window"; }
  say "run-tree: $found"
  say "run-tree: ./run.sh (installing, building, starting) took $(minutes $((SECONDS - start))) until its window showed"
  in_tree "$tree" bash -c 'cd /root/zelvo-connector && test ! -e frontend/node_modules/jsdom && test ! -e frontend/node_modules/playwright-core' &&
    say "run-tree: the page's test packages were not installed" || say "run-tree: NOTE: the page's test packages were installed"
  unmount_all
fi

if [[ " $steps " == *" test "* ]]; then
  tree="$work/test-tree"
  new_tree "$tree"
  mount_tree "$tree"
  say "test-tree: ./test.sh"
  start=$SECONDS
  status=0
  in_tree "$tree" bash -c 'cd /root/zelvo-connector && ./test.sh' || status=$?
  took=$((SECONDS - start))
  [ "$status" -eq 0 ] || fail "test-tree: ./test.sh ended with status $status after $(minutes $took)"
  say "test-tree: ./test.sh passed in $(minutes $took)"
  say "test-tree: ./run.sh under xvfb-run"
  start=$SECONDS
  found=$(run_until_window "$tree") || { echo "$found"; fail "test-tree: ./run.sh showed no window"; }
  say "test-tree: $found"
  say "test-tree: ./run.sh took $(minutes $((SECONDS - start))) until its window showed"
  unmount_all
fi
say "done; the trees are in $work"
