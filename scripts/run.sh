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
bin="$build/bin/quenvar-netcheck"
helper="$build/bin/quenvar-netcheck-icmp"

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

has_raw_right() {
  [ -n "$getcap" ] && "$getcap" "$1" 2>/dev/null | grep -q cap_net_raw
}

# The program runs the helper beside it only where nobody else can have put
# it there or changed it (programfiles/ProgramFiles.h, the same rule): the file and
# every folder above it belong to you or root; neither group nor others can
# write the file, nor a folder unless its sticky bit keeps each entry to its
# owner (as /tmp's does); and the file has no second name unless
# fs.protected_hardlinks is 1. A helper that others could replace must never
# get the right either. Prints the reason (in the program's words) when it is
# unsafe.
helper_unsafe_reason() {
  local p owner mode links what=文件 me
  me=$(id -u)
  p=$(realpath -e "$1" 2>/dev/null) || { echo "文件 $1 不存在"; return 0; }
  while :; do
    read -r owner mode links < <(stat -c '%u %a %h' "$p")
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
      echo "$what $p 属于另一个用户（uid $owner）"; return 0
    fi
    if (( (8#$mode & 8#022) != 0 )); then
      if [ "$what" = 文件 ]; then echo "文件 $p 其他用户可以写入"; return 0; fi
      if (( (8#$mode & 8#1000) == 0 )); then echo "文件夹 $p 其他用户可以写入，且没有粘滞位"; return 0; fi
    fi
    if [ "$what" = 文件 ] && [ "$links" -gt 1 ] && [ "$(cat /proc/sys/fs/protected_hardlinks 2>/dev/null)" != 1 ]; then
      echo "文件 $p 有 $links 个硬链接，而本机没有开启硬链接保护（fs.protected_hardlinks）"; return 0
    fi
    [ "$p" = / ] && return 1
    p=$(dirname "$p")
    what=文件夹
  done
}

# Whether the file system that holds $1 is mounted nosuid: the kernel then
# ignores file capabilities there (as it ignores set-user-id bits), so the
# helper's cap_net_raw would be written and never count.
nosuid_mount() {
  local options
  if command -v findmnt >/dev/null 2>&1; then
    options=$(findmnt -n -o OPTIONS -T "$1" 2>/dev/null) || return 1
  else
    # mountinfo: the mount point is field 5 and its options field 6; the
    # longest mount point that holds the file is its mount.
    options=$(awk -v f="$(realpath -e "$1")" '
      { m = $5; gsub(/\\040/, " ", m)
        if ((f == m || index(f, m == "/" ? "/" : m "/") == 1) && length(m) >= best) { best = length(m); o = $6 } }
      END { print o }' /proc/self/mountinfo)
  fi
  [[ ",$options," == *,nosuid,* ]]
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
    echo "run：程序不会运行这里的助手：$unsafe。" >&2
    echo "     请把源代码放到只属于您（或 root）的文件夹中再构建运行，例如主文件夹下，" >&2
    echo "     或安装软件包（make package）。在此之前，只有 ICMP 数据报套接字对您开放时" >&2
    echo "     （net.ipv4.ping_group_range）才能 ping。" >&2
  elif ! datagram_allowed && nosuid_mount "$helper"; then
    echo "run：$(dirname "$(realpath -e "$helper")") 所在的文件系统以 nosuid 挂载，内核在这里不理会文件权能，" >&2
    echo "     助手即使带有 cap_net_raw 也无法 ping。请在没有 nosuid 的文件夹中构建运行（例如主文件夹下），" >&2
    echo "     或对您的用户组开放 ICMP 数据报套接字：sysctl net.ipv4.ping_group_range=\"0 2147483647\"" >&2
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
