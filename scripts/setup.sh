#!/usr/bin/env bash
# Installs the Debian 12 packages that a task needs, and nothing that is
# already there. Runs apt-get as root, or through sudo.
#   scripts/setup.sh run    building and running the program (make run)
#   scripts/setup.sh test   that, and the tests, benchmarks, screenshots and
#                           the package (make test, make bench, make package)
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config
  qt6-base-dev
  libcap2-bin
  fonts-wqy-microhei
  qt6-translations-l10n
  prometheus-cpp-dev libcivetweb-dev libcurl4-openssl-dev zlib1g-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libqt6test6
  iproute2 iputils-ping fping nftables mtr-tiny
  xvfb xauth x11-apps imagemagick xdotool
  dpkg-dev lintian desktop-file-utils appstream systemd
  prometheus curl prometheus-smokeping-prober
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: these Debian packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
log=$(mktemp)
if ! { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
       "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: installing the packages failed (log above)" >&2
  exit 1
fi
rm -f "$log"
