#!/usr/bin/env bash
# The inner part of scripts/e2e.sh: runs inside the test namespace that
# scripts/netns-env.sh made, with the test hosts in QVT_PEER1..QVT_PEER10.
set -euo pipefail
build=$1
out=$2
work=$(mktemp -d)
display=":$((90 + $$ % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.05; done

targets=$(IFS=,; echo "${QVT_PEERS// /,}")
mkdir -p "$work/logs"
LANG=zh_CN.UTF-8 "$build/tests/support/quenvar-netcheck-e2e" --targets "$targets" \
  --log-folder "$work/logs" --report "$work/regions" &
app=$!
wid=$(xdotool search --sync --onlyvisible --name '^Quenvar' | head -n 1)

# Controls by their place on the page, which begins 41 pixels below the
# window's top edge, under the tab.
click() { xdotool mousemove --window "$wid" "$1" "$(($2 + 41))" click 1; sleep 0.2; }
edtHost() { click 230 23; }
Start() { click 140 58; }
Stop() { click 276 58; }
Survey() { click 588 31; }

edtHost
xdotool key --window "$wid" ctrl+a
xdotool type --window "$wid" "$QVT_PEER1"
Start
sleep 4   # a run of about a hundred pings: the block of the 50th and 100th
import -window "$wid" "$out/window-run.png"
Stop
echo "e2e: run log files written: $(ls "$work/logs" | wc -l)"
ls "$work/logs" | head -n 3

Survey
for _ in $(seq 700); do grep -q '^region 11 ' "$work/regions" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
import -window "$wid" "$out/window-survey.png"
grep -q '^region 11 ' "$work/regions" || { echo "e2e: the survey did not end" >&2; exit 1; }

echo "e2e: region lengths (ms) and how far each strays from the 5000 ms period:"
awk '{ t[$2] = $3 } END {
  worst = 0
  for (k = 1; k <= 10; ++k) {
    len = t[k + 1] - t[k]; dev = len - 5000
    printf "  region %2d  %5d  %+5d\n", k, len, dev
    if (dev < 0) dev = -dev
    if (dev > worst) worst = dev
  }
  printf "  largest stray: %d ms; whole survey: %d ms\n", worst, t[11] - t[1]
}' "$work/regions"
echo "e2e: screenshots in $out/window-run.png and $out/window-survey.png"
