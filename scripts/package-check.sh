#!/usr/bin/env bash
# Installs the built Debian package into a fresh Debian 12 (bookworm) and
# pings with it as an ordinary user, the way a user's machine will run it:
#   - apt resolves the package's dependencies from the Debian mirror alone
#     (no recommended packages, so Depends must be complete);
#   - the postinst gave the helper cap_net_raw, the program no capability;
#   - in an isolated test network whose ICMP datagram sockets are closed
#     (net.ipv4.ping_group_range "1 0", Debian's default), an unprivileged
#     user runs `quenvar-netcheck ping <test host> -n 5`: replies come back
#     through the helper, which sends them for it, the run log lands under
#     that user's documents folder, and the program's own capability sets stay
#     empty while it pings.
# The test network is a namespace with no route off the machine, joined by a
# veth pair to one test host (a peer namespace whose own kernel answers), in
# 198.18.0.0/15. Nothing is pinged outside it. Everything it makes (chroot,
# namespaces, mounts) is removed at the end, also after a failure.
#
#   scripts/package-check.sh [PACKAGE.deb]      as root; run by hand, not by make test
# The package defaults to the newest build-package/quenvar-netcheck_*.deb
# (`make package`). The Debian mirror is this machine's own (its apt sources),
# or MIRROR=URL.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch=$(dpkg --print-architecture)
deb=${1:-$(ls -t "$here"/build-package/quenvar-netcheck_*_"$arch".deb 2>/dev/null | head -n1 || true)}
[[ $(id -u) == 0 ]] || { echo "package-check: needs root (chroot, namespaces)" >&2; exit 1; }
[[ -n $deb && -f $deb ]] || { echo "package-check: no package (make package, or name one)" >&2; exit 1; }
for tool in debootstrap ip chroot findmnt; do
  command -v "$tool" >/dev/null || { echo "package-check: $tool is missing (apt-get install debootstrap iproute2)" >&2; exit 1; }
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
test_ns="qvpc-$$-t"
peer_ns="qvpc-$$-p"
made_ns=()
background=

cleanup() {
  local status=$? mount
  [[ -z $background ]] || { kill "$background" 2>/dev/null || true; wait "$background" 2>/dev/null || true; }
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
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
ip netns add "$test_ns"
made_ns+=("$test_ns")
ip netns add "$peer_ns"
made_ns+=("$peer_ns")
ip -n "$test_ns" link set lo up
ip -n "$peer_ns" link set lo up
ip -n "$test_ns" link add qvpc0 type veth peer name qvpc1 netns "$peer_ns"
ip -n "$test_ns" addr add 198.18.1.1/30 dev qvpc0
ip -n "$peer_ns" addr add 198.18.1.2/30 dev qvpc1
ip -n "$test_ns" link set qvpc0 up
ip -n "$peer_ns" link set qvpc1 up
peer=198.18.1.2
# The peer's own kernel answers; the user may not open ICMP datagram sockets
# in the test namespace, so only the helper's raw sockets can ping.
ip netns exec "$peer_ns" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
ip netns exec "$test_ns" sysctl -qw net.ipv4.ping_group_range="1 0"
if [[ -n $(ip -n "$test_ns" route show default) || -n $(ip -n "$peer_ns" route show default) ]]; then
  echo "package-check: a test namespace has a default route" >&2
  exit 1
fi
echo "package-check: test network: 198.18.1.1 -> test host $peer, no route off the machine," \
  "ping_group_range $(ip netns exec "$test_ns" cat /proc/sys/net/ipv4/ping_group_range | tr '\t' ' ')"

# As the user, in the test network, in the chroot, with a clean environment.
as_user() {
  ip netns exec "$test_ns" chroot "$root" \
    setpriv --reuid="$uid" --regid="$uid" --init-groups --inh-caps=-all \
    env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" \
    QT_QPA_PLATFORM=offscreen "$@"
}

# --- a run of five pings -----------------------------------------------------
echo "package-check: $user runs: quenvar-netcheck ping $peer -n 5"
status=0
as_user timeout 120 quenvar-netcheck ping "$peer" -n 5 >"$work/run.out" 2>&1 || status=$?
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
as_user quenvar-netcheck ping "$peer" -n 100000 >"$work/long.out" 2>&1 &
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
    helper_eff=$(awk '/^CapEff/ { print $2 }' "/proc/$helper_pid/status" 2>/dev/null || true)
    # cap_net_raw is capability 13.
    if [[ -n $helper_eff ]] && (((16#$helper_eff >> 13) & 1)); then
      ok "its helper (pid $helper_pid) holds cap_net_raw (CapEff $helper_eff)"
    else
      fail "the helper runs without cap_net_raw (CapEff '$helper_eff')"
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
