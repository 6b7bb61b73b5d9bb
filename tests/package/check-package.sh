#!/usr/bin/env bash
# Makes the Debian package of one build dir with cpack and checks it from the
# outside, as dpkg, a desktop and lintian will see it:
#   - the file list and every mode (0755 folders and executables, 0644 files,
#     root-owned, no setuid), both executables stripped;
#   - Depends: Qt 6 as dpkg-shlibdeps finds it, the CJK font, setcap;
#   - the postinst gives cap_net_raw to the helper and to nothing else, and a
#     failing setcap never fails the installation; a helper whose owner and
#     mode the administrator set with dpkg-statoverride it leaves alone;
#   - the menu entry, the metainfo, the icon, copyright and changelog.gz;
#   - the monitor's service unit passes systemd-analyze verify against the
#     package's own tree and sets nothing that implies no_new_privs; its
#     targets file is a conffile; the postinst makes its system user once;
#   - lintian reports no error.
# Sends no packet and installs nothing on this machine.
#
#   check-package.sh CPACK CPACK_CONFIG OUT_DIR VERSION SOURCE_DIR
# Exits 77 (skipped) when a Debian tool it needs is missing.
set -uo pipefail

cpack=$1 config=$2 out=$3 version=$4 source=$5

for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian readelf gzip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (make test installs it)"
    exit 77
  fi
done
[[ -x $cpack ]] || { echo "SKIP: no cpack at $cpack"; exit 77; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

rm -rf "$out"
mkdir -p "$out"
started=$SECONDS
if ! "$cpack" -G DEB --config "$config" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
echo "cpack made the package in $((SECONDS - started)) s"

arch=$(dpkg --print-architecture)
name=quenvar-netcheck_${version}_${arch}.deb
deb=$out/$name
if [[ ! -f $deb ]]; then
  ls -l "$out"
  echo "FAIL: no $name (Debian's file name for the package)"
  exit 1
fi
pass "$name"

helper=/usr/libexec/quenvar-netcheck/quenvar-netcheck-icmp
window=/usr/libexec/quenvar-netcheck/quenvar-netcheck-window
program=/usr/bin/quenvar-netcheck

# --- files and modes -------------------------------------------------------
listing=$out/listing.txt
dpkg-deb -c "$deb" >"$listing"
expected_files=$(sort <<EOF
-rwxr-xr-x .$program
-rwxr-xr-x .$window
-rwxr-xr-x .$helper
-rw-r--r-- ./usr/share/applications/com.quenvar.netcheck.desktop
-rw-r--r-- ./usr/share/metainfo/com.quenvar.netcheck.metainfo.xml
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/quenvar-netcheck.svg
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/quenvar-netcheck.png
-rw-r--r-- ./usr/share/doc/quenvar-netcheck/copyright
-rw-r--r-- ./usr/share/doc/quenvar-netcheck/changelog.gz
-rw-r--r-- ./usr/share/doc/quenvar-netcheck/examples/prometheus.yml
-rw-r--r-- ./usr/share/doc/quenvar-netcheck/examples/quenvar-netcheck-dashboard.json
-rw-r--r-- ./usr/share/doc/quenvar-netcheck/examples/quenvar-rules.yml
-rw-r--r-- ./usr/share/man/man1/quenvar-netcheck.1.gz
-rw-r--r-- ./usr/share/man/zh_CN/man1/quenvar-netcheck.1.gz
-rw-r--r-- ./lib/systemd/system/quenvar-netcheck-monitor.service
-rw-r--r-- ./etc/quenvar-netcheck/monitor-targets
EOF
)
actual_files=$(awk '$1 !~ /^d/ { print $1, $6 }' "$listing" | sort)
if [[ $actual_files == "$expected_files" ]]; then
  pass "file list and modes"
else
  fail "file list or modes differ (expected < > actual):"
  diff <(echo "$expected_files") <(echo "$actual_files")
fi
bad_dirs=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }' "$listing")
[[ -z $bad_dirs ]] && pass "folders 0755" || fail "folders not 0755: $bad_dirs"
bad_owners=$(awk '$2 != "root/root" { print $2, $6 }' "$listing")
[[ -z $bad_owners ]] && pass "owned by root" || fail "not owned by root/root: $bad_owners"

root=$out/root
control=$out/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

for exe in "$program" "$window" "$helper"; do
  if readelf -S --wide "$root$exe" | grep -qE '\.(symtab|debug_info) '; then
    fail "$exe is not stripped"
  else
    pass "$exe stripped"
  fi
done

# --- control fields ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quenvar-netcheck ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version), not $version"
depends=$(field Depends)
echo "Depends: $depends"
for need in libqt6widgets6 libqt6gui6 libqt6core6 fonts-wqy-microhei qt6-translations-l10n libcap2-bin adduser; do
  if [[ ",$depends," =~ [,\ ]$need[\ ,] ]]; then pass "depends on $need"; else fail "Depends lacks $need"; fi
done

# --- postinst ----------------------------------------------------------------
postinst=$control/postinst
if [[ ! -f $postinst ]]; then
  fail "no postinst"
else
  [[ $(stat -c %a "$postinst") == 755 ]] && pass "postinst 0755" || fail "postinst mode $(stat -c %a "$postinst")"
  # Run it with a stand-in setcap that only records its arguments, and a
  # stand-in dpkg-statoverride that knows the overrides in STATOVERRIDES
  # ("owner group mode path" lines): the one call must be the helper's
  # cap_net_raw, and there must be none when the administrator set the
  # helper's owner and mode himself.
  fake=$out/fake-bin
  mkdir -p "$fake"
  cat >"$fake/setcap" <<'EOF'
#!/bin/sh
echo "$*" >>"$SETCAP_LOG"
exit "${SETCAP_STATUS:-0}"
EOF
  cat >"$fake/dpkg-statoverride" <<'EOF'
#!/bin/sh
[ "$1" = --list ] && [ $# -eq 2 ] || { echo "dpkg-statoverride called as: $*" >&2; exit 2; }
found=$(printf '%s\n' "${STATOVERRIDES:-}" | awk -v path="$2" '$4 == path')
[ -n "$found" ] || exit 1
printf '%s\n' "$found"
EOF
  # A stand-in getent that knows the monitor's user when MONITOR_USER is
  # set, and an adduser that records its arguments.
  cat >"$fake/getent" <<'EOF'
#!/bin/sh
[ "$1" = passwd ] && [ "$2" = quenvar-monitor ] && [ -n "${MONITOR_USER:-}" ] && { echo "quenvar-monitor:x:999:999::/nonexistent:/usr/sbin/nologin"; exit 0; }
exit 2
EOF
  cat >"$fake/adduser" <<'EOF'
#!/bin/sh
echo "$*" >>"$ADDUSER_LOG"
EOF
  chmod 755 "$fake/setcap" "$fake/dpkg-statoverride" "$fake/getent" "$fake/adduser"
  calls=$out/setcap-calls.txt
  users=$out/adduser-calls.txt
  adduser_call='--quiet --system --group --no-create-home --home /nonexistent --gecos Quenvar netcheck monitor quenvar-monitor'
  # case | the overrides | setcap's exit status | the monitor's user already there | the setcap calls expected
  while IFS='|' read -r case_name overrides setcap_status user_there expected_calls; do
    : >"$calls"
    : >"$users"
    if env PATH="$fake:/usr/bin:/bin" SETCAP_LOG="$calls" SETCAP_STATUS="$setcap_status" ADDUSER_LOG="$users" \
      MONITOR_USER="$user_there" STATOVERRIDES="$overrides" sh "$postinst" configure >"$out/postinst.log" 2>&1; then
      expected_users=$([ -n "$user_there" ] || echo "$adduser_call")
      if [[ $(cat "$calls") != "$expected_calls" ]]; then
        fail "postinst, $case_name: setcap called as '$(cat "$calls")', not '$expected_calls'"
      elif [[ $(cat "$users") != "$expected_users" ]]; then
        fail "postinst, $case_name: adduser called as '$(cat "$users")', not '$expected_users'"
      else
        pass "postinst, $case_name"
      fi
    else
      cat "$out/postinst.log"
      fail "postinst configure failed ($case_name): it must go on quietly"
    fi
  done <<EOF
no override: setcap cap_net_raw+ep on the helper only, the monitor's user made||0||cap_net_raw+ep $helper
setcap fails: goes on||1||cap_net_raw+ep $helper
the helper overridden: left as the administrator set it|root netping 0750 $helper|0||
another file overridden: the helper still gets its right|root root 0755 /usr/bin/other|0||cap_net_raw+ep $helper
an upgrade: the monitor's user is there and stays as it is||0|yes|cap_net_raw+ep $helper
EOF
  # The program carries no right, and nothing becomes setuid.
  if grep -v '^\s*#' "$postinst" | grep -qE "$program([^-]|\$)|chmod|chown"; then
    fail "postinst touches the program or sets modes"
  else
    pass "postinst leaves the program alone"
  fi
fi
extra=$(ls "$control" | grep -vxE 'control|md5sums|postinst|conffiles')
[[ -z $extra ]] || fail "unexpected control files: $extra"
[[ $(cat "$control/conffiles" 2>/dev/null) == /etc/quenvar-netcheck/monitor-targets ]] &&
  pass "the monitor's targets file is a conffile" || fail "conffiles: $(cat "$control/conffiles" 2>/dev/null)"

# --- the monitor's service -----------------------------------------------------
unit=$root/lib/systemd/system/quenvar-netcheck-monitor.service
# Under no_new_privs the kernel ignores the helper's file capability and the
# service's user could not ping: nothing may set it or imply it.
implying=$(grep -vE '^\s*#' "$unit" | grep -oE '^(NoNewPrivileges|DynamicUser|SystemCallFilter|SystemCallArchitectures|RestrictAddressFamilies|RestrictNamespaces|RestrictSUIDSGID|RestrictRealtime|MemoryDenyWriteExecute|LockPersonality|PrivateDevices|ProtectKernelTunables|ProtectKernelModules|ProtectKernelLogs|ProtectClock)=' || true)
[[ -z $implying ]] && pass "the unit implies no no_new_privs" || fail "the unit sets $implying"
grep -qE '^\[Install\]' "$unit" && pass "the unit can be enabled" || fail "the unit has no [Install] section"
# systemd-analyze verify wants the unit's programs where the unit names
# them: the package's tree is laid over /usr/bin in a mount namespace of
# its own, so this machine's stays as it is. Root only (the mount).
if ! command -v systemd-analyze >/dev/null 2>&1 || [[ $(id -u) -ne 0 ]]; then
  echo "skipped: systemd-analyze verify (needs systemd-analyze and root)"
elif unshare --mount --propagation private sh -c \
  'mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin && MANPATH="$1/usr/share/man" systemd-analyze verify "$2"' \
  _ "$root" "$unit" >"$out/verify.log" 2>&1; then
  pass "systemd-analyze verify"
else
  cat "$out/verify.log"
  fail "systemd-analyze verify"
fi

# --- menu entry, metainfo, icon ---------------------------------------------
desktop=$root/usr/share/applications/com.quenvar.netcheck.desktop
if desktop-file-validate "$desktop"; then pass "desktop-file-validate"; else fail "desktop-file-validate"; fi
for line in "Name=Quenvar 本地网络侦测" "Exec=quenvar-netcheck" "Icon=quenvar-netcheck" "Type=Application"; do
  grep -qxF "$line" "$desktop" && pass "desktop: $line" || fail "desktop entry lacks $line"
done
grep -qE '^Categories=(.*;)?Network;' "$desktop" && pass "desktop: Categories Network" || fail "desktop entry not in Network"

metainfo=$root/usr/share/metainfo/com.quenvar.netcheck.metainfo.xml
if appstreamcli validate --no-net "$metainfo"; then pass "appstreamcli validate"; else fail "appstreamcli validate"; fi
grep -qF '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo: project_license is not MIT"
grep -qF '<launchable type="desktop-id">com.quenvar.netcheck.desktop</launchable>' "$metainfo" ||
  fail "metainfo does not launch the shipped desktop entry"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"

png=$root/usr/share/icons/hicolor/48x48/apps/quenvar-netcheck.png
size=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //')
[[ $size == "0 0 0 48 0 0 0 48" ]] && pass "icon 48x48" || fail "48 px icon is not 48x48 ($size)"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/quenvar-netcheck.svg" || fail "scalable icon is no SVG"

# --- copyright and changelog -------------------------------------------------
copyright=$root/usr/share/doc/quenvar-netcheck/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
# The license text (the lines after the last "License: Expat", the standalone
# paragraph) is LICENSE's, from the permission notice on.
license_text=$(awk '/^License: Expat$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$copyright" |
  sed -e 's/^ \.$//' -e 's/^ //')
source_text=$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")
[[ $license_text == "$source_text" ]] && pass "copyright carries LICENSE's text" || fail "copyright's license text differs from LICENSE"

changelog=$root/usr/share/doc/quenvar-netcheck/changelog.gz
# gzip header: byte 3 holds the flags (8 = a file name is stored), bytes
# 4-7 the time stamp; -n leaves both out.
header=$(od -An -tu1 -N8 "$changelog" | tr -s ' ' | sed 's/^ //')
[[ $header == "31 139 8 0 0 0 0 0" ]] && pass "changelog.gz without name or time stamp" || fail "changelog.gz header $header"
top=$(gzip -dc "$changelog" | head -n1)
[[ $top == "quenvar-netcheck ($version) "* ]] && pass "changelog: $top" || fail "changelog's top entry is not $version: $top"
for man in "$root"/usr/share/man/man1/quenvar-netcheck.1.gz "$root"/usr/share/man/zh_CN/man1/quenvar-netcheck.1.gz; do
  [[ $(od -An -tu1 -N8 "$man" | tr -s ' ' | sed 's/^ //') == "31 139 8 0 0 0 0 0" ]] || fail "$man compressed with a name or time stamp"
done
zh_title=$(gzip -dc "$root/usr/share/man/zh_CN/man1/quenvar-netcheck.1.gz" | grep -m1 '^\.SH ')
[[ $zh_title == ".SH 名称" ]] && pass "Chinese manual page" || fail "the Chinese manual page begins with $zh_title"

# --- lintian -----------------------------------------------------------------
lintian_out=$out/lintian.txt
lintian --fail-on error "$deb" >"$lintian_out" 2>&1
lintian_status=$?
grep -v 'running with root privileges' "$lintian_out"
if [[ $lintian_status -eq 0 ]] && ! grep -q '^E: ' "$lintian_out"; then
  pass "lintian: no errors ($(grep -c '^W: ' "$lintian_out") warnings)"
else
  fail "lintian reports errors (status $lintian_status)"
fi

echo "checked in $((SECONDS - started)) s"
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package is sound"
