#!/usr/bin/env bash
# Benchmarks: the pure parts (Google Benchmark), then a tight Ping loop
# against a peer namespace beside the system's `ping -f` against the same
# peer in the same run. Every packet stays inside namespaces made here: the
# test namespace has no route but the veth to its peer.
#   scripts/bench.sh [BUILD_DIR] [COUNT]
set -euo pipefail
build=${1:-build}
count=${2:-20000}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

"$build/bench/icmp_bench" --benchmark_min_time=0.2

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the ping loop needs root for its namespaces; skipped" >&2
  exit 0
fi

tns="qvb-$$-client"
pns="qvb-$$-peer"
cleanup() {
  ip netns del "$tns" 2>/dev/null || true
  ip netns del "$pns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$tns"
ip netns add "$pns"
ip link add qvb0 netns "$tns" type veth peer name qvb1 netns "$pns"
ip -n "$tns" addr add 198.18.200.1/30 dev qvb0
ip -n "$pns" addr add 198.18.200.2/30 dev qvb1
for ns in "$tns" "$pns"; do
  ip -n "$ns" link set lo up
done
ip -n "$tns" link set qvb0 up
ip -n "$pns" link set qvb1 up
peer=198.18.200.2   # the peer's kernel answers the echo requests
ip netns exec "$tns" ping -c 1 -W 2 "$peer" >/dev/null

cpu_of() {  # prints "wall user sys" of a command
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1
}

read -r pw pu ps < <(cpu_of ip netns exec "$tns" ping -f -q -c "$count" "$peer")
ours=$(ip netns exec "$tns" "$build/bench/ping_loop" "$peer" "$count")
echo "$ours"
read -r ow < <(sed -E 's/.*wall_s ([0-9.]+).*/\1/' <<<"$ours")
read -r ocpu < <(sed -E 's/.*cpu_us_per_ping ([0-9.]+).*/\1/' <<<"$ours")

awk -v n="$count" -v pw="$pw" -v pu="$pu" -v ps="$ps" -v ow="$ow" -v ocpu="$ocpu" 'BEGIN {
  prate = n / pw; orate = n / ow; pcpu = (pu + ps) * 1e6 / n
  printf "\n%-22s %14s %14s %8s\n", "", "ping -f", "Ping loop", "ratio"
  printf "%-22s %14.0f %14.0f %8.2f\n", "pings per second", prate, orate, orate / prate
  printf "%-22s %14.1f %14.1f %8.2f\n", "CPU us per ping", pcpu, ocpu, ocpu / pcpu
}'
