#!/usr/bin/env bash
# The inner part of scripts/e2e.sh: runs inside the test namespace that
# scripts/netns-env.sh made, with the test hosts in QVT_PEER1..QVT_PEER10.
set -euo pipefail
build=$1
out=$2
work=$(mktemp -d)  # 0700: the cookie files are ours alone
xvfb=
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own. A display number we chose ourselves may have been
# taken first by another user, whose server would then get our window (and
# what is typed into it): the server picks a free display itself and tells
# which (-displayfd). And it lets in only clients with our random cookie
# (-auth), so no other user's client reaches the window either.
no_display() {
  echo "e2e: $*" >&2
  [ -s "$work/xvfb.log" ] && sed 's/^/  Xvfb: /' "$work/xvfb.log" >&2
  exit 1
}
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
[[ $cookie =~ ^[0-9a-f]{32}$ ]] || no_display "could not make an X cookie"
# The server takes every cookie in its file, whatever display an entry names;
# the clients' file names only the display the server reports.
: >"$work/server-auth"
: >"$work/Xauthority"
xauth -q -f "$work/server-auth" add :0 . "$cookie" || no_display "xauth could not write the server's cookie"
: >"$work/display"
# Only the abstract socket (-nolisten unix), which belongs to the test's
# network namespace: a socket file in /tmp/.X11-unix could be reached from
# outside, and the server, seeing only this namespace's abstract sockets,
# would take the number of a display in use outside and replace its file.
Xvfb -displayfd 3 -auth "$work/server-auth" -screen 0 1024x768x24 -nolisten tcp -nolisten unix \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
number=
deadline=$((SECONDS + 10))
while ((SECONDS < deadline)); do
  number=$(head -n 1 "$work/display")
  [ -n "$number" ] && break
  kill -0 "$xvfb" 2>/dev/null || no_display "Xvfb did not start"
  sleep 0.05
done
[[ $number =~ ^[0-9]+$ ]] || no_display "Xvfb reported no display within 10 s${number:+ (it wrote '$number')}"
export DISPLAY=":$number" XAUTHORITY=$work/Xauthority
xauth -q add "$DISPLAY" . "$cookie" || no_display "xauth could not write our cookie for $DISPLAY"
# Ours is the server that lets our cookie in and keeps a client without it
# out: another user's server would not know the cookie, or would let both in.
kill -0 "$xvfb" 2>/dev/null || no_display "Xvfb ended after it reported $DISPLAY"
xdotool getmouselocation >/dev/null 2>&1 || no_display "the X server at $DISPLAY does not take our cookie: it is not ours"
if XAUTHORITY=/dev/null xdotool getmouselocation >/dev/null 2>&1; then
  no_display "the X server at $DISPLAY lets in clients without our cookie: it is not ours"
fi
echo "e2e: our own X server at $DISPLAY"

targets=$(IFS=,; echo "${QVT_PEERS// /,}")
mkdir -p "$work/logs"
LANG=zh_CN.UTF-8 "$build/tests/programs/quenvar-netcheck-e2e" --targets "$targets" \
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
