#!/usr/bin/env bash
# Builds the program and its raw-socket helper, gives the helper the right to
# ping where the system needs it, and opens the window as the calling user.
#   scripts/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/setup.sh run
# A build dir of its own for `make run` has no tests: their packages are the
# test set's. One that `make test` made keeps its settings.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  # The compile options of `make test`'s configure (it adds only the tests and
  # benchmarks), so that a `make test` afterwards does not rebuild the helper
  # and so take away the right to ping that this script gave it.
  cmake -S . -B "$build" -DQUENVAR_SANITIZE=OFF -DQUENVAR_WERROR=ON -DQUENVAR_TESTS=OFF -DQUENVAR_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target quenvar-netcheck quenvar-netcheck-window quenvar-netcheck-icmp
bin="$build/console/quenvar-netcheck"
helper="$build/console/quenvar-netcheck-icmp"

# The right to ping. The program opens an ICMP datagram socket where the
# system allows it (net.ipv4.ping_group_range covers one of the user's
# groups) and then needs no right at all; elsewhere the helper beside it,
# which alone may carry cap_net_raw, sends its pings. The program itself
# never carries a capability: it loads plugins, themes and input methods named
# by the environment. getcap and setcap live in /usr/sbin, which a desktop
# user's PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"
getcap=$(command -v getcap || true)
setcap=$(command -v setcap || true)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    return 1
  fi
}

datagram_allowed() {
  local low high gid
  read -r low high </proc/sys/net/ipv4/ping_group_range 2>/dev/null || return 1
  for gid in $(id -G); do
    if [ "$gid" -ge "$low" ] && [ "$gid" -le "$high" ]; then return 0; fi
  done
  return 1
}

# The program runs the helper beside it only when the file and every folder
# above it belong to the user or root and nobody else can write them: a
# helper that others could replace must never get the right either.
helper_unsafe_reason() {
  local p owner mode
  p=$(realpath -e "$1" 2>/dev/null) || { echo "$1 is missing"; return 0; }
  while :; do
    read -r owner mode < <(stat -c '%u %a' "$p")
    if [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; then echo "$p belongs to another user"; return 0; fi
    if (( (8#$mode & 8#022) != 0 )); then echo "$p can be written by others"; return 0; fi
    [ "$p" = / ] && return 1
    p=$(dirname "$p")
  done
}

has_raw_right() {
  [ -n "$getcap" ] && "$getcap" "$1" 2>/dev/null | grep -q cap_net_raw
}

if [ -z "$getcap" ] || [ -z "$setcap" ]; then
  echo "run: getcap/setcap not found (Debian package libcap2-bin); the helper's right is left as it is" >&2
else
  # An earlier `make run` gave the program itself the right: take it away.
  if [ -n "$("$getcap" "$bin" 2>/dev/null)" ]; then
    echo "run: $bin must carry no capability; removing it (setcap -r)"
    as_root "$setcap" -r "$bin" || echo "run: could not remove the capability of $bin: run setcap -r $bin as root" >&2
  fi
  if unsafe=$(helper_unsafe_reason "$helper"); then
    echo "run: the program will not run its helper from here: $unsafe." >&2
    echo "     Build in a folder that only you (or root) can write, e.g. under your home folder," >&2
    echo "     or install the package (make package). Until then it pings only where ICMP" >&2
    echo "     datagram sockets are open to you (net.ipv4.ping_group_range)." >&2
  elif ! datagram_allowed && ! has_raw_right "$helper"; then
    echo "run: ICMP datagram sockets are closed to you (net.ipv4.ping_group_range);"
    echo "     giving the helper $helper the right to send pings (setcap cap_net_raw=ep)"
    as_root "$setcap" cap_net_raw=ep "$helper" || true
  fi
fi
if ! datagram_allowed && ! has_raw_right "$helper" && [ "$(id -u)" -ne 0 ]; then
  echo "run: neither way to ping is open: ICMP datagram sockets are closed to your groups" >&2
  echo "     (net.ipv4.ping_group_range) and $helper has no cap_net_raw. Every ping will" >&2
  echo "     fail. As root, give the helper the right: setcap cap_net_raw=ep $helper" >&2
  echo "     (on a local disk: some mounts hold no capabilities), or open datagram sockets" >&2
  echo "     to everyone: sysctl net.ipv4.ping_group_range=\"0 2147483647\"" >&2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset): the program is built at $bin," >&2
  echo "     but its window needs a desktop. Start it from a desktop session, over ssh -X," >&2
  echo "     or under a virtual display: xvfb-run -a $bin" >&2
  # The command line needs no display: offer it once this build has one.
  if "$bin" --help >/dev/null 2>&1; then
    echo "     Without a window, its command line runs in this terminal:" >&2
    echo "       $bin ping HOST      (Ctrl-C stops it)" >&2
    echo "       $bin survey" >&2
    echo "       $bin --help" >&2
  fi
  exit 1
fi
exec "$bin"
