#!/usr/bin/env bash
# Benchmarks. First the pure parts (Google Benchmark: checksum, decoding).
# Then, inside an isolated test network with one plain test host whose own
# kernel answers, each beside the system's ping against the same host in the
# same run, so every figure is also a ratio:
#   - a tight loop of Ping, no timer       vs  ping -f
#   - the window, offscreen, at its 1 ms interval, clicking Start and Stop
#                                          vs  ping -i 0.001
#   scripts/bench.sh [BUILD_DIR] [PINGS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-20000}

"$build/bench/icmp_bench" --benchmark_min_time=0.2

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the network benchmarks need root for their namespaces; skipped" >&2
  exit 0
fi
command -v ping >/dev/null || { echo "bench: ping is missing (scripts/setup.sh installs it)" >&2; exit 1; }

inner() {
  set -euo pipefail
  local build=$1 count=$2 peer=$QVT_PEER1 logs
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' RETURN
  ping -c 1 -W 2 "$peer" >/dev/null
  # Warm-up: the first thousands of packets through a new namespace are slower.
  ping -f -q -c 2000 "$peer" >/dev/null
  "$build/bench/ping_loop" "$peer" 2000 >/dev/null

  # "wall user sys" seconds of a command.
  times_of() { local TIMEFORMAT='%R %U %S'; { time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1; }
  field() { sed -E "s/.*$1 ([0-9.]+).*/\\1/" <<<"$2"; }
  row() {  # label, reference, ours, unit format
    awk -v l="$1" -v r="$2" -v o="$3" -v f="$4" 'BEGIN { printf "%-34s " f " " f " %8.2f\n", l, r, o, o / r }'
  }

  read -r fw fu fs < <(times_of ping -f -q -c "$count" "$peer")
  loop=$("$build/bench/ping_loop" "$peer" "$count")
  read -r iw iu is < <(times_of ping -i 0.001 -q -c "$count" "$peer")
  window=$(QT_QPA_PLATFORM=offscreen "$build/tests/support/quenvar-netcheck-e2e" --log-folder "$logs" \
             --ping "$peer" --count "$count" 2>/dev/null)

  echo
  echo "$count pings against a test host in a peer namespace"
  printf "%-34s %12s %12s %8s\n" "" "system ping" "ours" "ratio"
  row "Ping loop: pings per second" "$(awk -v n="$count" -v w="$fw" 'BEGIN{print n/w}')" \
      "$(field pings_per_s "$loop")" "%12.0f"
  row "Ping loop: CPU us per ping" "$(awk -v n="$count" -v u="$fu" -v s="$fs" 'BEGIN{print (u+s)*1e6/n}')" \
      "$(field cpu_us_per_ping "$loop")" "%12.1f"
  row "window, 1 ms: pings per second" "$(awk -v n="$count" -v w="$iw" 'BEGIN{print n/w}')" \
      "$(field pings_per_s "$window")" "%12.0f"
  row "window, 1 ms: CPU us per ping" "$(awk -v n="$count" -v u="$iu" -v s="$is" 'BEGIN{print (u+s)*1e6/n}')" \
      "$(field cpu_us_per_ping "$window")" "%12.1f"
  echo "window, 1 ms: peak memory $(field peak_rss_kib "$window") KiB; run log files: $(ls "$logs" | wc -l)"
}
export -f inner
scripts/netns-env.sh -P "$build/tests/support/quenvar-icmp-peer" -p kernel -- bash -c 'inner "$@"' _ "$build" "$count"
