#!/usr/bin/env bash
# Runs a command in an isolated test network: a namespace with loopback and
# one veth link per test host and no route off the machine, so nothing the
# command sends can leave. Test hosts are peer namespaces answered by
# quenvar-icmp-peer or by their own kernel. Everything is removed when the
# command ends, fails or is interrupted. Needs root.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/netns-env.sh [-P PEER_PROGRAM] [-p HOST]... -- COMMAND [ARG...]

  -p HOST   add a test host; HOST is one of
              kernel          the host's kernel answers pings (a plain host)
              "STEP ..."      quenvar-icmp-peer answers with these steps,
                              e.g. "reply" or "wait:40 reply" (see its --help)
              none            a silent host
            Host i (from 1) has the address 198.18.i.2; our end is 198.18.i.1/30.
  -P PROG   the quenvar-icmp-peer program (default: $QUENVAR_ICMP_PEER, else
            build/tests/programs/quenvar-icmp-peer beside this script's folder)

COMMAND runs as root in the test namespace with QVT_PEER1, QVT_PEER2, ... and
QVT_PEERS (all addresses, space separated) set. The exit status is COMMAND's.
EOF
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peer_program="${QUENVAR_ICMP_PEER:-$here/../build/tests/programs/quenvar-icmp-peer}"
hosts=()
while (($#)); do
  case "$1" in
    -p) hosts+=("${2?-p needs a host}"); shift 2 ;;
    -P) peer_program="${2?-P needs a program}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) usage >&2; exit 2 ;;
  esac
done
(($#)) || { usage >&2; exit 2; }
((${#hosts[@]} <= 255)) || { echo "netns-env: at most 255 hosts" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "netns-env: needs root (network namespaces)" >&2; exit 1; }

# Namespaces are named qvt-<pid>-<what>; those of processes that are gone are
# leftovers of a run that was killed, and go first.
for ns in /var/run/netns/qvt-*; do
  [[ -e $ns ]] || continue
  name="${ns##*/}"
  pid="${name#qvt-}"
  pid="${pid%%-*}"
  [[ $pid =~ ^[0-9]+$ ]] || continue
  kill -0 "$pid" 2>/dev/null || ip netns del "$name" 2>/dev/null || true
done

prefix="qvt-$$"
test_ns="$prefix-t"
made_ns=()
peer_pids=()
command_pid=
workdir="$(mktemp -d)"

cleanup() {
  local pid ns
  [[ -z $command_pid ]] || kill "$command_pid" 2>/dev/null || true
  for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peer_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$test_ns"
made_ns+=("$test_ns")
ip -n "$test_ns" link set lo up

addresses=()
for i in "${!hosts[@]}"; do
  n=$((i + 1))
  host="${hosts[$i]}"
  peer_ns="$prefix-$n"
  ip netns add "$peer_ns"
  made_ns+=("$peer_ns")
  ip -n "$test_ns" link add "qvt${n}a" type veth peer name "qvt${n}b" netns "$peer_ns"
  ip -n "$test_ns" addr add "198.18.$n.1/30" dev "qvt${n}a"
  ip -n "$test_ns" link set "qvt${n}a" up
  ip -n "$peer_ns" addr add "198.18.$n.2/30" dev "qvt${n}b"
  ip -n "$peer_ns" link set "qvt${n}b" up
  addresses+=("198.18.$n.2")
  export "QVT_PEER$n=198.18.$n.2"

  [[ $host == kernel ]] && continue
  [[ -x $peer_program ]] || { echo "netns-env: no peer program at $peer_program (use -P)" >&2; exit 1; }
  steps=()
  [[ $host == none ]] || read -r -a steps <<<"$host"
  ip netns exec "$peer_ns" "$peer_program" -- "${steps[@]}" >"$workdir/peer$n.out" &
  peer_pids+=($!)
  # Wait until it listens, or until it gives up.
  for ((t = 0; t < 1000; t++)); do
    grep -qx ready "$workdir/peer$n.out" 2>/dev/null && break
    kill -0 "${peer_pids[-1]}" 2>/dev/null || { echo "netns-env: peer $n did not start" >&2; exit 1; }
    sleep 0.01
  done
  grep -qx ready "$workdir/peer$n.out" || { echo "netns-env: peer $n not ready in 10 s" >&2; exit 1; }
done

# The test namespace must have no way off the machine.
if [[ -n $(ip -n "$test_ns" route show default) ]]; then
  echo "netns-env: the test namespace has a default route" >&2
  exit 1
fi

export QVT_PEERS="${addresses[*]}"
# In the background, so that a TERM for this script is handled at once, not
# when the command ends; it keeps our standard input.
ip netns exec "$test_ns" "$@" <&0 &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=
exit "$status"
