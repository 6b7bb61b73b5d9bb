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
  cmake -S . -B "$build" -DQUENVAR_TESTS=OFF -DQUENVAR_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target quenvar-netcheck quenvar-netcheck-icmp
bin="$build/console/quenvar-netcheck"
helper="$build/console/quenvar-netcheck-icmp"

# The right to ping. The program opens an ICMP datagram socket where the
# system allows it (net.ipv4.ping_group_range covers one of the user's
# groups) and then needs no right at all; elsewhere it asks the helper beside
# it, which alone may carry cap_net_raw, for raw sockets. The program itself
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
  if ! datagram_allowed && ! has_raw_right "$helper"; then
    echo "run: ICMP datagram sockets are closed to you (net.ipv4.ping_group_range);"
    echo "     giving the helper $helper the right to open raw sockets (setcap cap_net_raw=ep)"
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
