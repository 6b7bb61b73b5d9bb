#!/usr/bin/env bash
# Runs a command in an isolated test network: a namespace with loopback and
# one veth link per test host and no route off the machine, so nothing the
# command sends can leave. Test hosts are peer namespaces answered by
# quenvar-icmp-peer or by their own kernel. Everything is removed when the
# command ends, fails or is interrupted. Needs root.
#
# The network is built by quenvar-netns-env (tests/programs/netns_env.cpp),
# with the suites' own code; this script only finds it, beside the peer
# program, and hands it the command line unchanged.
#   scripts/netns-env.sh [-P PEER_PROGRAM] [-p HOST]... [-r PATH] [-m MANY] [OPTION]... -- COMMAND [ARG...]
#   -p HOST   kernel | none | "STEP ..." (quenvar-icmp-peer's steps); host i
#             (from 1) is 198.18.i.2, in QVT_PEERi; QVT_PEERS holds them all;
#             in IPv6 fd00:198:18:i::2, in QVT_PEER6_i and QVT_PEERS6
#   -r PATH   a host behind a chain of routers (namespaces that forward and
#             answer expired datagrams), PATH the words
#               routers=N (1 to 63, default 3)  silent=I[,J...] (no
#               time-exceeded from these)  loss=I:K (router I drops K of 10
#               datagrams for the host; may repeat)  reject=I:TYPE (router I
#               answers what it would pass on to the host with that
#               destination-unreachable, nft's name: admin-prohibited,
#               host-unreachable, ...)  host=kernel|none|STEP,STEP...
#             e.g. -r "routers=3 silent=2 loss=3:3"; the host's address is in
#             QVT_PATH_HOST, and QVT_PATH_HOPS holds each router's address
#             (the one facing us, the source of its time-exceeded) in hop
#             order, then the host's: 198.19.128.2 .6 .10 ... and .(4N+2);
#             QVT_PATH_HOST6 and QVT_PATH_HOPS6 the same in IPv6:
#             fd00:198:19:128::2, fd00:198:19:128:1::2, ... (hop i on link
#             i-1, in hexadecimal) and the host fd00:198:19:128:N::2
#   -m MANY   one kernel host answers at many addresses of its own, MANY the
#             words addresses=N (1 to 4000) host=I (default 1) loss=K (it
#             drops K of 10 echo requests to them); the addresses,
#             198.19.64.1 to .250, 198.19.65.1 ... (250 to a /24), in QVT_MANY
#   -P PROG   the quenvar-icmp-peer program (default: $QUENVAR_ICMP_PEER, else
#             build/tests/programs/quenvar-icmp-peer beside this script's
#             folder); the tool is the quenvar-netns-env beside it, or
#             $QUENVAR_NETNS_ENV
# The other options are the tool's (-h lists them). The exit status is
# COMMAND's.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peer_program="${QUENVAR_ICMP_PEER:-$here/../build/tests/programs/quenvar-icmp-peer}"
given_peer=
# Only -P is read here, to find the tool; the options that take a value are
# stepped over so that no value is taken for an option.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --) break ;;
    -P) given_peer="${args[$((i + 1))]:-}"; i=$((i + 1)) ;;
    -p|-r|-m|-n|-s|--dns-delay) i=$((i + 1)) ;;
  esac
done
[[ -z $given_peer ]] || peer_program=$given_peer
tool="${QUENVAR_NETNS_ENV:-$(dirname "$peer_program")/quenvar-netns-env}"
if [[ ! -x $tool ]]; then
  echo "netns-env: no test-network tool at $tool" >&2
  echo "  build it beside the peer: cmake --build BUILD_DIR --target quenvar-netns-env (or set QUENVAR_NETNS_ENV)" >&2
  exit 1
fi
# The tool checks that the peer program named is the one it runs.
if [[ -z $given_peer && -n ${QUENVAR_ICMP_PEER:-} ]]; then
  exec "$tool" -P "$QUENVAR_ICMP_PEER" "$@"
fi
exec "$tool" "$@"
