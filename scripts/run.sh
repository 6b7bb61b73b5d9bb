#!/usr/bin/env bash
# Builds the program, gives it the right to open raw sockets, and opens the
# window as the calling user.
#   scripts/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/setup.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target quenvar-netcheck
bin="$build/console/quenvar-netcheck"

# Pinging needs a raw ICMP socket, which Linux grants to a program that
# carries CAP_NET_RAW. A file capability gives the program that one right,
# so the window itself runs as you, never as root.
if ! getcap "$bin" 2>/dev/null | grep -q cap_net_raw; then
  if [ "$(id -u)" -eq 0 ]; then
    setcap cap_net_raw=ep "$bin"
  elif command -v sudo >/dev/null 2>&1; then
    echo "run: giving $bin the right to open raw sockets (sudo setcap cap_net_raw=ep)"
    sudo setcap cap_net_raw=ep "$bin" || true
  fi
  if ! getcap "$bin" 2>/dev/null | grep -q cap_net_raw && [ "$(id -u)" -ne 0 ]; then
    echo "run: $bin could not be given CAP_NET_RAW; every ping will fail and a run" >&2
    echo "     will show its first line only. Run: sudo setcap cap_net_raw=ep $bin" >&2
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset): the program is built at $bin," >&2
  echo "     but its window needs a desktop. Start it from a desktop session, over ssh -X," >&2
  echo "     or under a virtual display: xvfb-run -a $bin" >&2
  exit 1
fi
exec "$bin"
