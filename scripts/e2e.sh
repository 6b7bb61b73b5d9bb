#!/usr/bin/env bash
# End to end: the real window under Xvfb, inside an isolated test network
# with ten test hosts in the place of the product's regional servers. A
# continuous run and a survey are clicked through as a user would, and
# screenshots of both are saved. Needs root (network namespaces).
#   scripts/e2e.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-docs}

scripts/setup.sh
for tool in xdotool import Xvfb xauth; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target quenvar-netcheck-e2e quenvar-icmp-peer quenvar-netns-env
mkdir -p "$out"

# Latencies of the ten stand-in regions, in milliseconds.
delays=(31 28 35 45 33 52 25 38 22 27)
hosts=()
for d in "${delays[@]}"; do hosts+=(-p "wait:$d reply"); done
scripts/netns-env.sh -P "$build/tests/programs/quenvar-icmp-peer" "${hosts[@]}" -- \
  scripts/e2e-window.sh "$build" "$out"
