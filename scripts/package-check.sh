#!/usr/bin/env bash
# Installs the built Debian package into a fresh Debian 12 (bookworm) and
# pings with it as an ordinary user, the way a user's machine will run it:
#   - apt resolves the package's dependencies from the Debian mirror alone
#     (no recommended packages, so Depends must be complete);
#   - the postinst gave the helper cap_net_raw, the program no capability;
#     the running helper holds a raw socket and, having opened it, no
#     capability any more;
#   - in an isolated test network whose ICMP datagram sockets are closed
#     (net.ipv4.ping_group_range "1 0", Debian's default), an unprivileged
#     user runs `quenvar-netcheck ping <test host> -n 5`: replies come back
#     through the helper, which sends them for it, the run log lands under
#     that user's documents folder, and the program's own capability sets stay
#     empty while it pings.
# The test network is the one the scripts share, made by quenvar-netns-env
# (scripts/netns-env.sh) around each run: a namespace with no route off the
# machine, joined by a veth pair to one test host (a peer namespace whose own
# kernel answers), in 198.18.0.0/15, removed when the run ends. Nothing is
# pinged outside it. Everything the check makes (chroot, mounts, and through
# the tool the namespaces) is removed at the end, also after a failure.
#
#   scripts/package-check.sh [PACKAGE.deb]      as root; run by hand, not by make test
# The package defaults to the newest build-package/quenvar-netcheck_*.deb
# (`make package`). The Debian mirror is this machine's own (its apt sources),
# or MIRROR=URL. The test-network tool is built in BUILD (default build/, the
# test build of `make test`) when it is not there yet.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch=$(dpkg --print-architecture)
deb=${1:-$(ls -t "$here"/build-package/quenvar-netcheck_*_"$arch".deb 2>/dev/null | head -n1 || true)}
[[ $(id -u) == 0 ]] || { echo "package-check: needs root (chroot, namespaces)" >&2; exit 1; }
[[ -n $deb && -f $deb ]] || { echo "package-check: no package (make package, or name one)" >&2; exit 1; }
for tool in debootstrap ip chroot findmnt cmake; do
  command -v "$tool" >/dev/null || { echo "package-check: $tool is missing (apt-get install debootstrap iproute2 cmake)" >&2; exit 1; }
done

# The mirror this machine installs its own packages from.
mirror=${MIRROR:-}
if [[ -z $mirror ]]; then
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
fi
if [[ -z $mirror && -f /etc/apt/sources.list ]]; then
  mirror=$(sed -e 's/\[[^]]*\]//' /etc/apt/sources.list | awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }')
fi
[[ -n $mirror ]] || { echo "package-check: no Debian mirror found in the apt sources; set MIRROR=URL" >&2; exit 1; }

work=$(mktemp -d /var/tmp/quenvar-package-check.XXXXXX)
root=$work/root
background=

cleanup() {
  local status=$? mount
  # The test-network tool passes the TERM on and removes its namespaces.
  [[ -z $background ]] || { kill "$background" 2>/dev/null || true; wait "$background" 2>/dev/null || true; }
  # Everything mounted below the chroot, innermost first.
  for mount in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount -l "$mount" 2>/dev/null || true
  done
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "package-check: mounts remain below $root; not removing it" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "package-check: $deb"
# The test network's tool, built with the suites' code, and the peer program
# it checks it runs.
build=${BUILD:-$here/build}
netns_env=("$here/scripts/netns-env.sh" -P "$build/tests/programs/quenvar-icmp-peer")
if ! { cmake -S "$here" -B "$build" && cmake --build "$build" -j "$(nproc)" --target quenvar-netns-env quenvar-icmp-peer; } \
    >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  echo "package-check: could not build the test-network tool in $build" >&2
  exit 1
fi
echo "package-check: a fresh Debian 12 in $root (debootstrap, this takes a few minutes)"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 30 "$work/debootstrap.log" >&2
  echo "package-check: debootstrap failed" >&2
  exit 1
fi
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"

cp "$deb" "$root/tmp/"
package_in_root=/tmp/$(basename "$deb")
echo "package-check: installing $(basename "$deb") with apt"
if ! chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 sh -c \
    "apt-get update -qq && apt-get install -y -qq --no-install-recommends $package_in_root" >"$work/apt.log" 2>&1; then
  tail -n 40 "$work/apt.log" >&2
  echo "package-check: apt could not install the package" >&2
  exit 1
fi
ok "apt installed the package and its dependencies"

helper=/usr/libexec/quenvar-netcheck/quenvar-netcheck-icmp
program=/usr/bin/quenvar-netcheck
helper_caps=$(chroot "$root" getcap "$helper" || true)
program_caps=$(chroot "$root" getcap "$program" || true)
[[ $helper_caps == *cap_net_raw* ]] && ok "helper file: $helper_caps" || fail "the helper has no cap_net_raw (getcap: '$helper_caps')"
[[ -z $program_caps ]] && ok "program file carries no capability" || fail "the program carries a capability: $program_caps"
mode=$(stat -c %a "$root$program")
[[ $mode == 755 ]] && ok "program mode $mode" || fail "program mode $mode"

user=tester
chroot "$root" useradd -m -s /bin/bash "$user"
uid=$(chroot "$root" id -u "$user")
home=/home/$user
# The runtime folder a login session would have made.
runtime=/run/user/$uid
install -d -m 700 -o "$uid" -g "$uid" "$root$runtime"
echo "package-check: user $user (uid $uid, groups $(chroot "$root" id -G "$user"))"

# --- the test network --------------------------------------------------------
# Each run gets a test network of its own from the tool, which checks it has
# no way off the machine before the run and removes it after: one test host,
# whose own kernel answers, is host 1 at 198.18.1.2. The user may not open
# ICMP datagram sockets in the test namespace (ping_group_range "1 0"), so
# only the helper's raw sockets can ping.
peer=198.18.1.2

# Sets run to the command line that runs "$@" as the user, in a fresh test
# network, in the chroot, with a clean environment: "${run[@]}" runs it, and
# in the background $! is then the tool's own process. The tool's first line
# (-v) describes the network.
user_command() {
  run=("${netns_env[@]}" -v -p kernel -s "net.ipv4.ping_group_range=1 0" -- chroot "$root" \
    setpriv --reuid="$uid" --regid="$uid" --init-groups --inh-caps=-all \
    env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" \
    QT_QPA_PLATFORM=offscreen "$@")
}

# --- a run of five pings -----------------------------------------------------
echo "package-check: $user runs: quenvar-netcheck ping $peer -n 5"
status=0
user_command timeout 120 quenvar-netcheck ping "$peer" -n 5
"${run[@]}" >"$work/run.out" 2>&1 || status=$?
sed 's/^/  | /' "$work/run.out"
[[ $status == 0 ]] && ok "the run ended with status 0" || fail "the run ended with status $status"
replies=$(grep -c "来自 $peer 的回复" "$work/run.out" || true)
((replies > 0)) && ok "$replies reply lines on the terminal" || fail "no reply line on the terminal"

log_dir=$(find "$root$home" -type d -name 'Quenvar 本地网络侦测日志' | head -n1)
if [[ -z $log_dir ]]; then
  fail "no folder 'Quenvar 本地网络侦测日志' under $home"
  find "$root$home" -mindepth 1 | sed "s|^$root|  |"
else
  ok "run log folder ${log_dir#"$root"}"
  log_file=$(grep -lF "来自 $peer 的回复" "$log_dir"/* 2>/dev/null | head -n1 || true)
  if [[ -n $log_file ]]; then
    ok "run log with replies: ${log_file#"$root"} ($(grep -cF "来自 $peer 的回复" "$log_file") reply lines)"
    owner=$(stat -c %u "$log_file")
    [[ $owner == "$uid" ]] || fail "the run log belongs to uid $owner, not $uid"
  else
    fail "no run log in ${log_dir#"$root"} holds a reply line"
    ls -l "$log_dir"
  fi
fi

# --- the rights of a running program -------------------------------------------
# A longer run in the background; once it has replies, the program's own
# capability sets are read from /proc while it pings.
echo "package-check: $user runs: quenvar-netcheck ping $peer -n 100000 (read while it pings, then stopped)"
user_command quenvar-netcheck ping "$peer" -n 100000
"${run[@]}" >"$work/long.out" 2>&1 &
background=$!
program_pid=
helper_pid=
for ((t = 0; t < 300; t++)); do
  if [[ -z $program_pid || -z $helper_pid ]]; then
    for proc in /proc/[0-9]*; do
      [[ $proc/exe -ef $root$program ]] && program_pid=${proc#/proc/}
      [[ $proc/exe -ef $root$helper ]] && helper_pid=${proc#/proc/}
    done 2>/dev/null
  fi
  [[ -n $program_pid ]] && grep -q "来自 $peer 的回复" "$work/long.out" && break
  kill -0 "$background" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $program_pid ]]; then
  fail "the program was not seen running"
  sed 's/^/  | /' "$work/long.out"
elif ! grep -q "来自 $peer 的回复" "$work/long.out"; then
  fail "the background run had no reply in 30 s"
  sed 's/^/  | /' "$work/long.out"
else
  caps=$(grep -E '^(Uid|CapPrm|CapEff|CapAmb)' "/proc/$program_pid/status" | tr -s '\t ' ' ')
  echo "$caps" | sed 's/^/  program: /'
  prm=$(awk '/^CapPrm/ { print $2 }' "/proc/$program_pid/status")
  eff=$(awk '/^CapEff/ { print $2 }' "/proc/$program_pid/status")
  amb=$(awk '/^CapAmb/ { print $2 }' "/proc/$program_pid/status")
  if [[ $prm =~ ^0+$ && $eff =~ ^0+$ && $amb =~ ^0+$ ]]; then
    ok "the program pinged with empty capability sets"
  else
    fail "the program holds capabilities while it pings (CapPrm $prm, CapEff $eff, CapAmb $amb)"
  fi
  if [[ -n $helper_pid ]]; then
    # The helper opens its raw socket with the file's cap_net_raw and then
    # gives up every capability: it pings with that socket alone.
    held=$(awk '/^Cap(Inh|Prm|Eff|Amb):/ { n++; if ($2 !~ /^0+$/) held = held " " $1 " " $2 }
                END { print n + 0 held }' "/proc/$helper_pid/status" 2>/dev/null || true)
    if [[ $held == 4 ]]; then
      ok "its helper (pid $helper_pid) holds no capability while it pings"
    else
      fail "the helper holds capabilities while it pings, or its status could not be read (${held:-nothing read})"
    fi
    raw_socket=
    for inode in $(awk 'NR > 1 { print $10 }' "/proc/$helper_pid/net/raw" 2>/dev/null); do
      for fd in "/proc/$helper_pid/fd/"*; do
        [[ $(readlink "$fd" 2>/dev/null) == "socket:[$inode]" ]] && raw_socket=${fd##*/}
      done
    done
    if [[ -n $raw_socket ]]; then
      ok "it pings through the raw socket it opened with the right (descriptor $raw_socket)"
    else
      fail "the helper holds no raw socket"
    fi
  else
    echo "  (the helper process was not seen; the file check above stands for it)"
  fi
fi
kill "$program_pid" 2>/dev/null || true
wait "$background" 2>/dev/null || true
background=

echo
if ((failures)); then
  echo "package-check: $failures check(s) failed"
  exit 1
fi
echo "package-check: the package installs and pings as an ordinary user"
