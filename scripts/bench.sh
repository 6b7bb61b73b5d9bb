#!/usr/bin/env bash
# Benchmarks. First the pure parts (Google Benchmark: checksum, decoding).
# Then, inside an isolated test network with one plain test host whose own
# kernel answers, each of ours beside a reference against the same host in
# the same run, so every figure is also a ratio:
#   - a tight loop of Ping, no timer (bench/ping_loop)
#       vs  bench/bare_loop, the same exchange on the bare POSIX calls;
#           ours must keep at least 0.8 of its rate
#   - the window, offscreen, at its shipped 1 ms interval (which the timer
#     raises to a 10 ms floor), clicking Start and Stop, its latency chart
#     shown (and once more hidden in each round, for what the chart costs)
#       vs  fping -p 10, a fixed 10 ms period to the one host, a line per reply;
#           the window's rate is expected within 0.97 to 1.05 of fping's, its
#           CPU per ping at most 4 times fping's; five alternating rounds,
#           each round's ratio taken between its own two runs, the median of
#           those counting (a shared machine's load drifts over minutes, and
#           two runs side by side share it)
#   - the window's memory over a long run (LONG_PINGS): the reply box is
#     emptied at every 2000th ping, so its peak must stay where it was
#     after the first 2000
# Last, in a test network of its own where the host is behind three routers
# (the second silent, the third dropping 3 of 10 datagrams it forwards to the
# host):
#   - the path test, trace HOST -c PATH_ROUNDS (a round a second)
#       vs  mtr -r -n -c PATH_ROUNDS, run after it; per hop the same address
#           and a loss within three standard errors of the difference of
#           mtr's; CPU per probe no more than mtr's (all of mtr's processes
#           counted)
# And the same in IPv6 (BENCH_ONLY=ipv6 alone), on the same kind of test
# network with IPv6 addresses:
#   - the command line, ping ADDRESS6 -n WINDOW_PINGS
#       vs  fping -6 -p 10, in alternating rounds beside the same pair in
#           IPv4 (ping ADDRESS vs fping -p 10): the pace within 0.97 to 1.05
#           of fping's, and the CPU ratio to fping in IPv6 no more than 1.2
#           times the one in IPv4 (the IPv4 ratios hold for IPv6)
#   - the path test, trace -6 HOST6 -c PATH_ROUNDS
#       vs  mtr -6 -r -n -c PATH_ROUNDS, judged as in IPv4
# And the monitor (BENCH_ONLY=monitor alone), in a test network of its own
# where one test host's kernel answers at 1000 addresses and drops 2 of 10
# requests to them (scripts/netns-env.sh -m):
#   - quenvar-netcheck monitor --targets FILE --interval 1, 100 targets for
#     MONITOR_SECONDS
#       vs  prometheus-smokeping-prober, a 1 s interval (protocol icmp) on the
#           same 100, both started at once and ended together, both as root
#           on raw sockets, their probes read from their own /metrics: CPU
#           per probe and peak memory at most smokeping_prober's; per target
#           the loss within four standard errors of the difference and the
#           median within one histogram bucket (the same buckets for both)
#   - its growth: 10, 100 and 1000 targets for MONITOR_GROWTH_SECONDS each,
#     as nobody on ICMP datagram sockets (the test namespace's
#     net.ipv4.ping_group_range), smokeping_prober beside it unprivileged on
#     the same kind of socket: the monitor's CPU per probe from 5 s on (its
#     start left out) at 1000 targets at most 1.5 times the one at 10
#   scripts/bench.sh [BUILD_DIR] [LOOP_PINGS] [WINDOW_PINGS] [LONG_PINGS] [PATH_ROUNDS]
#                    [MONITOR_SECONDS] [MONITOR_GROWTH_SECONDS]
# LOOP_PINGS (default 20000) is per round of the loops, which run in five
# alternating rounds, the median counting; WINDOW_PINGS (default 2000) is
# about 20 s at 100 pings a second; LONG_PINGS (default 20000, 0 skips the
# long run) about 200 s; PATH_ROUNDS (default 100, 0 skips the path test)
# about 200 s for the two programs; MONITOR_SECONDS (default 300, 0 skips the
# side-by-side run) and MONITOR_GROWTH_SECONDS (default 60, 0 skips the
# growth; three runs) as long as they say, at least 10 each.
# BENCH_ONLY=path runs the path test alone, BENCH_ONLY=ipv6 the IPv6 part
# alone, BENCH_ONLY=monitor the monitor's alone. The path test's two reports
# and the monitor's last scrapes are kept in the folder BENCH_REPORTS
# (default a new one under /tmp), printed with the tables.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
loop_count=${2:-20000}
window_count=${3:-2000}
long_count=${4:-20000}
path_rounds=${5:-100}
monitor_seconds=${6:-300}
monitor_growth=${7:-60}
only=${BENCH_ONLY:-}
case $only in
  "" | path | ipv6 | monitor) ;;
  *) echo "bench: BENCH_ONLY is path, ipv6, monitor or unset" >&2; exit 2 ;;
esac
# Each part's own: the other parts' counts do not hold it up.
[ "$only" != monitor ] || path_rounds=0
[ -z "$only" ] || [ "$only" = monitor ] || { monitor_seconds=0; monitor_growth=0; }
# Each run is read at 5 s and at its end.
if ((monitor_seconds > 0 && monitor_seconds < 10 || monitor_growth > 0 && monitor_growth < 10)); then
  echo "bench: MONITOR_SECONDS and MONITOR_GROWTH_SECONDS are 0 or at least 10" >&2
  exit 2
fi
# The routed chain of the path test; its silent router is named again below.
path_silent=2
path_chain="routers=3 silent=$path_silent loss=3:3"

[ -n "$only" ] || "$build/bench/icmp_bench" --benchmark_min_time=0.2

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the network benchmarks need root for their namespaces; skipped" >&2
  exit 0
fi
tools=() programs=(bench/measure_run tests/programs/quenvar-icmp-peer tests/programs/quenvar-netns-env)
[ -n "$only" ] || { tools+=(fping ping); programs+=(bench/bare_loop bench/ping_loop bench/qt_core_timer tests/programs/quenvar-netcheck-e2e); }
[ "$only" != ipv6 ] || { tools+=(fping); programs+=(bin/quenvar-netcheck); }
((path_rounds <= 0)) || { tools+=(mtr); programs+=(bin/quenvar-netcheck tests/programs/quenvar-netcheck-e2e); }
((monitor_seconds + monitor_growth <= 0)) ||
  { tools+=(prometheus-smokeping-prober curl setpriv); programs+=(bin/quenvar-netcheck); }
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
for program in "${programs[@]}"; do
  [ -x "$build/$program" ] || { echo "bench: $build/$program is not built" >&2; exit 1; }
done

field() { sed -nE "s/.*(^| )$1 ([0-9.]+).*/\\2/p" <<<"$2" | tail -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The ratio of each round's two runs: "ours" (the first list) over the
# reference (the second), both given as one string of numbers, "a b c".
ratios() { awk -v o="$1" -v r="$2" 'BEGIN { n = split(o, a, " "); split(r, b, " "); for (i = 1; i <= n; i++) printf "%.3f ", a[i] / b[i] }'; }
# label, reference, ours, number format, target
row() {
  awk -v l="$1" -v r="$2" -v o="$3" -v f="$4" -v t="${5:-}" \
    'BEGIN { printf "%-24s " f " " f " %8.2f", l, r, o, o / r; print (t == "" ? "" : "   " t) }'
}
within() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
verdict() { if within "$1" "$2" "$3"; then echo met; else echo "NOT MET"; fi; }
export -f field median ratios row within verdict

inner() {
  set -euo pipefail
  local build=$1 loop_count=$2 window_count=$3 long_count=$4 peer=$QVT_PEER1 rounds=5 logs out
  logs=$(mktemp -d)
  out=$(mktemp -d)
  trap 'rm -rf "$logs" "$out"' RETURN

  # Runs one of our loops and fails loudly if a reply was missing.
  loop_run() {
    local line
    if ! line=$("$build/bench/$1" "$peer" "$2"); then
      echo "bench: $1 lost replies or failed: $line" >&2
      return 1
    fi
    echo "$line"
  }

  ping -c 1 -W 2 "$peer" >/dev/null
  # Warm-up: the first thousands of packets through a new namespace are slower.
  loop_run bare_loop 2000 >/dev/null
  loop_run ping_loop 2000 >/dev/null

  # The loops: rounds alternate, so a busy moment of the shared machine
  # weighs on both sides alike.
  local bare_rate=() bare_cpu=() ours_rate=() ours_cpu=() line i
  for ((i = 0; i < rounds; i++)); do
    line=$(loop_run bare_loop "$loop_count")
    bare_rate+=("$(field pings_per_s "$line")")
    bare_cpu+=("$(field cpu_us_per_ping "$line")")
    line=$(loop_run ping_loop "$loop_count")
    ours_rate+=("$(field pings_per_s "$line")")
    ours_cpu+=("$(field cpu_us_per_ping "$line")")
  done
  # ping -f for scale: one socket kept for all its pings, where both loops
  # open, configure and close one per ping.
  "$build/bench/measure_run" ping -f -q -c "$loop_count" "$peer" >/dev/null 2>"$out/flood"
  local flood flood_rate flood_cpu
  flood=$(tail -n 1 "$out/flood")
  flood_rate=$(awk -v n="$loop_count" -v w="$(field wall_s "$flood")" 'BEGIN { printf "%.0f", n / w }')
  flood_cpu=$(awk -v n="$loop_count" -v c="$(field cpu_s "$flood")" 'BEGIN { printf "%.1f", c * 1e6 / n }')

  local br bc or oc
  br=$(median "${bare_rate[@]}")
  bc=$(median "${bare_cpu[@]}")
  or=$(median "${ours_rate[@]}")
  oc=$(median "${ours_cpu[@]}")
  echo
  echo "Ping loop, no timer: $loop_count pings a round, median of $rounds alternating rounds"
  printf "%-24s %12s %12s %8s   %s\n" "" "bare_loop" "ping_loop" "ratio" "target"
  row "pings per second" "$br" "$or" "%12.0f" \
    ">= 0.80: $(verdict "$(awk -v o="$or" -v r="$br" 'BEGIN { print o / r }')" 0.8 1e9)"
  row "CPU us per ping" "$bc" "$oc" "%12.1f"
  echo "rounds, pings per second: bare_loop ${bare_rate[*]}; ping_loop ${ours_rate[*]}"
  echo "for scale, ping -f (one socket for all pings): $flood_rate pings per second, $flood_cpu CPU us per ping"

  # The window and fping in alternating rounds, each run about
  # window_count / 100 seconds, so that a busy moment of the shared machine
  # weighs on both alike; a round's ratio is between its own two runs, and
  # the median of the rounds' ratios counts.
  # fping prints its line per reply, as our run does (to /dev/null here, as ours).
  local fp summary window lost=0 window_rounds=5
  local fping_rate=() fping_cpu=() fping_rss=() window_rate=() window_cpu=() window_rss=() hidden_chart_cpu=()
  for ((i = 0; i < window_rounds; i++)); do
    "$build/bench/measure_run" fping -c "$window_count" -p 10 -b 18 "$peer" >/dev/null 2>"$out/fping" ||
      { cat "$out/fping" >&2; echo "bench: fping lost replies or failed" >&2; return 1; }
    fp=$(tail -n 1 "$out/fping")
    summary=$(grep -m 1 'xmt/rcv' "$out/fping")
    fping_rate+=("$(awk -v n="$window_count" -v w="$(field wall_s "$fp")" 'BEGIN { print n / w }')")
    fping_cpu+=("$(awk -v n="$window_count" -v c="$(field cpu_s "$fp")" 'BEGIN { print c * 1e6 / n }')")
    fping_rss+=("$(field peak_rss_kib "$fp")")
    rm -f "$logs"/*
    window=$(QT_QPA_PLATFORM=offscreen "$build/tests/programs/quenvar-netcheck-e2e" --log-folder "$logs" \
               --ping "$peer" --count "$window_count" --chart shown 2>/dev/null)
    [ -n "$window" ] || { echo "bench: the window printed no figures" >&2; return 1; }
    [ "$(field chart "$window")" = 1 ] || { echo "bench: the window's latency chart did not show" >&2; return 1; }
    window_rate+=("$(field pings_per_s "$window")")
    window_cpu+=("$(field cpu_us_per_ping "$window")")
    window_rss+=("$(field peak_rss_kib "$window")")
    lost=$((lost + $(field lost "$window")))
    # The same with the chart hidden, for what drawing it costs.
    rm -f "$logs"/*
    window=$(QT_QPA_PLATFORM=offscreen "$build/tests/programs/quenvar-netcheck-e2e" --log-folder "$logs" \
               --ping "$peer" --count "$window_count" --chart hidden 2>/dev/null)
    [ -n "$window" ] || { echo "bench: the window printed no figures" >&2; return 1; }
    hidden_chart_cpu+=("$(field cpu_us_per_ping "$window")")
  done

  local fr fc wr wc wratios wratio
  fr=$(median "${fping_rate[@]}")
  fc=$(median "${fping_cpu[@]}")
  wr=$(median "${window_rate[@]}")
  wc=$(median "${window_cpu[@]}")
  wratios=$(ratios "${window_cpu[*]}" "${fping_cpu[*]}")
  # shellcheck disable=SC2086 # one ratio a word
  wratio=$(median $wratios)
  echo
  echo "Window at its 1 ms interval (10 ms timer floor), its latency chart shown: $window_count pings, $window_rounds alternating rounds"
  echo "(medians of each side; the CPU verdict on the median of the rounds' own ratios)"
  printf "%-24s %12s %12s %8s   %s\n" "" "fping -p 10" "window" "ratio" "expected"
  row "pings per second" "$fr" "$wr" "%12.1f" \
    "0.97-1.05: $(verdict "$(awk -v o="$wr" -v r="$fr" 'BEGIN { print o / r }')" 0.97 1.05)"
  row "CPU us per ping" "$fc" "$wc" "%12.1f"
  printf "%-24s %12s %12s %8.2f   %s\n" "  rounds' ratios, median" "" "" "$wratio" "<= 4.00: $(verdict "$wratio" 0 4.0)"
  row "peak memory KiB" "$(median "${fping_rss[@]}")" "$(median "${window_rss[@]}")" "%12.0f"
  # shellcheck disable=SC2046 # one ratio a word
  printf "%-24s %12s %12s %8.2f   %s\n" "  chart hidden, ratio" "" "$(median "${hidden_chart_cpu[@]}")" \
    "$(median $(ratios "${hidden_chart_cpu[*]}" "${fping_cpu[*]}"))" "(the same rounds; no target)"
  echo "rounds, CPU us per ping: fping ${fping_cpu[*]}; window ${window_cpu[*]}; ratios $wratios; chart hidden ${hidden_chart_cpu[*]}"
  echo "fping (last round): $summary"
  echo "window: lost $lost of $((window_rounds * window_count)); run log files of the last round: $(ls "$logs" | wc -l)"

  # The command line, the floor the design leaves (bare_loop at the same
  # 10 ms period: a raw socket opened, configured and closed per ping and a
  # line written per reply, nothing else) and Qt Core alone (a bare program
  # ticking a 10 ms QTimer as many times), in alternating rounds, each
  # round's ratios between its own runs, their medians counting; each beside
  # the median fping run above.
  local cli_logs cli floor qt cr cc fl qc cm qm
  local cli_rate=() cli_cpu=() cli_rss=() floor_cpu=() qt_cpu=() qt_rss=()
  for ((i = 0; i < window_rounds; i++)); do
    cli_logs=$(mktemp -d)
    "$build/bench/measure_run" "$build/bin/quenvar-netcheck" ping "$peer" -n "$window_count" \
      --log-folder "$cli_logs" >/dev/null 2>"$out/cli" ||
      { cat "$out/cli" >&2; echo "bench: the command line failed" >&2; rm -rf "$cli_logs"; return 1; }
    rm -rf "$cli_logs"
    cli=$(tail -n 1 "$out/cli")
    cli_rate+=("$(awk -v n="$window_count" -v w="$(field wall_s "$cli")" 'BEGIN { print n / w }')")
    cli_cpu+=("$(awk -v n="$window_count" -v c="$(field cpu_s "$cli")" 'BEGIN { print c * 1e6 / n }')")
    cli_rss+=("$(field peak_rss_kib "$cli")")
    "$build/bench/measure_run" "$build/bench/bare_loop" "$peer" "$window_count" 10 >/dev/null 2>"$out/floor" ||
      { cat "$out/floor" >&2; echo "bench: bare_loop lost replies or failed" >&2; return 1; }
    floor=$(tail -n 1 "$out/floor")
    floor_cpu+=("$(awk -v n="$window_count" -v c="$(field cpu_s "$floor")" 'BEGIN { print c * 1e6 / n }')")
    "$build/bench/measure_run" "$build/bench/qt_core_timer" "$window_count" >/dev/null 2>"$out/qt" ||
      { cat "$out/qt" >&2; echo "bench: qt_core_timer failed" >&2; return 1; }
    qt=$(tail -n 1 "$out/qt")
    qt_cpu+=("$(awk -v n="$window_count" -v c="$(field cpu_s "$qt")" 'BEGIN { print c * 1e6 / n }')")
    qt_rss+=("$(field peak_rss_kib "$qt")")
  done
  local cratios mratios cratio mratio
  cratios=$(ratios "${cli_cpu[*]}" "${floor_cpu[*]}")
  mratios=$(ratios "${cli_rss[*]}" "${qt_rss[*]}")
  # shellcheck disable=SC2086 # one ratio a word
  cratio=$(median $cratios)
  # shellcheck disable=SC2086
  mratio=$(median $mratios)
  cr=$(median "${cli_rate[@]}")
  cc=$(median "${cli_cpu[@]}")
  cm=$(median "${cli_rss[@]}")
  fl=$(median "${floor_cpu[@]}")
  qc=$(median "${qt_cpu[@]}")
  qm=$(median "${qt_rss[@]}")
  echo
  echo "Command line (ping HOST -n $window_count), whole process: $window_rounds alternating rounds, medians"
  printf "%-24s %12s %12s %8s   %s\n" "" "fping -p 10" "command" "ratio" "expected"
  row "pings per second" "$fr" "$cr" "%12.1f" \
    "0.97-1.05: $(verdict "$(awk -v o="$cr" -v r="$fr" 'BEGIN { print o / r }')" 0.97 1.05)"
  row "CPU us per ping" "$fc" "$cc" "%12.1f"
  row "peak memory KiB" "$(median "${fping_rss[@]}")" "$cm" "%12.0f"

  echo
  echo "The design's floor at the same period (bare_loop ADDRESS $window_count 10), whole process"
  printf "%-24s %12s %12s %8s\n" "" "fping -p 10" "bare_loop" "ratio"
  row "CPU us per ping" "$fc" "$fl" "%12.1f"
  printf "%-24s %12s %12s %8s   %s\n" "" "bare_loop" "command" "ratio" "target"
  row "CPU us per ping" "$fl" "$cc" "%12.1f"
  printf "%-24s %12s %12s %8.2f   %s\n" "  rounds' ratios, median" "" "" "$cratio" "<= 1.40: $(verdict "$cratio" 0 1.4)"

  echo
  echo "Qt Core alone (bench/qt_core_timer: a 10 ms QTimer, $window_count ticks), whole process"
  printf "%-24s %12s %12s %8s   %s\n" "" "Qt Core" "command" "ratio" "target"
  row "peak memory KiB" "$qm" "$cm" "%12.0f"
  printf "%-24s %12s %12s %8.2f   %s\n" "  rounds' ratios, median" "" "" "$mratio" "<= 1.25: $(verdict "$mratio" 0 1.25)"
  row "CPU us per tick/ping" "$qc" "$cc" "%12.1f"
  echo "rounds: command ${cli_cpu[*]} CPU us per ping, ${cli_rss[*]} KiB; bare_loop ${floor_cpu[*]}; Qt Core ${qt_cpu[*]} CPU us, ${qt_rss[*]} KiB"
  echo "rounds' ratios: command / bare_loop CPU $cratios; command / Qt Core memory $mratios"

  # The window's memory over a long run: its resident size sampled as the
  # run logs of the 2000 cadence appear (the box is emptied right after
  # each), and its peak over the whole run, which must stay within 5% of
  # the peak after the first 2000 pings.
  ((long_count > 0)) || return 0
  local long_logs pid n sampled=0 rss hwm
  local -A at_rss=() at_hwm=()
  long_logs=$(mktemp -d)
  QT_QPA_PLATFORM=offscreen "$build/tests/programs/quenvar-netcheck-e2e" --log-folder "$long_logs" \
    --ping "$peer" --count "$long_count" >"$out/long" 2>/dev/null &
  pid=$!
  shopt -s nullglob
  while kill -0 "$pid" 2>/dev/null; do
    local files=("$long_logs"/ping*.txt)
    n=${#files[@]}
    if ((n > sampled)); then
      rss=0 hwm=0
      while read -r key value _; do
        case $key in VmRSS:) rss=$value ;; VmHWM:) hwm=$value ;; esac
      done <"/proc/$pid/status" 2>/dev/null || true
      ((rss > 0)) && { at_rss[$((n * 2000))]=$rss; at_hwm[$((n * 2000))]=$hwm; }
      sampled=$n
    fi
    sleep 0.2
  done
  wait "$pid" || { rm -rf "$long_logs"; echo "bench: the long window run failed" >&2; return 1; }
  rm -rf "$long_logs"
  local long first peak
  long=$(cat "$out/long")
  peak=$(field peak_rss_kib "$long")
  first=${at_hwm[2000]:-}
  [ -n "$first" ] || { echo "bench: the long run gave no sample after 2000 pings" >&2; return 1; }
  echo
  echo "Window memory over $long_count pings (the reply box emptied at every 2000th)"
  printf "%-24s %12s %12s\n" "after pings" "VmRSS KiB" "VmHWM KiB"
  for n in $(printf '%s\n' "${!at_rss[@]}" | sort -n); do
    case $n in 2000 | 10000 | "$long_count" | $((long_count - 2000))) printf "%-24s %12s %12s\n" "$n" "${at_rss[$n]}" "${at_hwm[$n]}" ;; esac
  done
  printf "%-24s %12s %12s %8s   %s\n" "" "after 2000" "whole run" "ratio" "target"
  row "peak memory KiB" "$first" "$peak" "%12.0f" \
    "<= 1.05: $(verdict "$(awk -v o="$peak" -v r="$first" 'BEGIN { print o / r }')" 0 1.05)"
  echo "window over the long run: lost $(field lost "$long") of $(field pings "$long"), $(field cpu_us_per_ping "$long") CPU us per ping"
}
export -f inner

# Our path test, then mtr, against the host behind the routers: per hop the
# addresses must be the same and the losses within three standard errors of
# their difference; our CPU per probe at most mtr's.
path_inner() {
  set -euo pipefail
  local build=$1 rounds=$2 reports=$3 silent=$4 family=${5:-4} host=$QVT_PATH_HOST hops=$QVT_PATH_HOPS out
  [ "$family" = 4 ] || { host=$QVT_PATH_HOST6; hops=$QVT_PATH_HOPS6; }
  local ours=$reports/trace$family.txt theirs=$reports/mtr$family.txt
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN

  # Our report in UTF-8 whatever the caller's locale, so that it can be pasted.
  LC_ALL=C.UTF-8 "$build/bench/measure_run" "$build/bin/quenvar-netcheck" trace "-$family" "$host" -c "$rounds" \
    >"$ours" 2>"$out/trace" ||
    { cat "$ours" "$out/trace" >&2; echo "bench: the path test failed" >&2; return 1; }
  "$build/bench/measure_run" mtr "-$family" -r -n -c "$rounds" "$host" >"$theirs" 2>"$out/mtr" ||
    { cat "$theirs" "$out/mtr" >&2; echo "bench: mtr failed" >&2; return 1; }
  # The window's page as the user runs it, offscreen, for as many rounds;
  # its picture is the README's.
  if [ "$family" = 4 ]; then
    QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 "$build/tests/programs/quenvar-netcheck-e2e" --log-folder "$out" \
      --trace "$host" --rounds "$rounds" --screenshot "$reports/window-trace.png" >"$out/window" 2>"$out/window.err" ||
      { cat "$out/window" "$out/window.err" >&2; echo "bench: the window's path test failed" >&2; return 1; }
  fi

  # Each report as lines "HOP LOSS_PERCENT SENT ADDRESS[,ADDRESS...]", a hop's
  # other addresses sorted after its first, since the two programs need not
  # list them in the same order. Our hop rows begin "N."; another address of
  # a hop stands alone on the line below. mtr's begin "N.|--" and its loss
  # has no % at 100; another address ends a line of its own.
  hops() {
    awk '
      function flush(  i, j, t, list) {
        if (hop == "") return
        for (i = 2; i <= n; i++)
          for (j = i; j > 2 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        list = a[1]
        for (i = 2; i <= n; i++) list = list "," a[i]
        print hop, loss, sent, list
        hop = ""
      }
      { sub(/\r$/, "") }
      $1 ~ /^[0-9]+\.(\|--)?$/ && NF >= 4 {
        flush()
        hop = $1; sub(/\..*/, "", hop)
        loss = $3; sub(/%$/, "", loss)
        sent = $4; n = 1; a[1] = $2
        next
      }
      hop != "" && ($NF ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ || $NF ~ /^[0-9a-f]*:[0-9a-f:]*$/) { a[++n] = $NF }
      END { flush() }' "$1"
  }
  hops "$ours" >"$out/ours.hops"
  hops "$theirs" >"$out/mtr.hops"
  [ -s "$out/ours.hops" ] || { cat "$ours" >&2; echo "bench: no hops in the path test's report" >&2; return 1; }
  [ -s "$out/mtr.hops" ] || { cat "$theirs" >&2; echo "bench: no hops in mtr's report" >&2; return 1; }

  # The chain as built: the routers' addresses and the host's, the silent
  # router's answering nothing.
  local expected="" i=0 address
  for address in $hops; do
    i=$((i + 1))
    expected+="$i $([ "$i" -eq "$silent" ] && echo '???' || echo "$address")"$'\n'
  done

  echo
  echo "Path test in IPv$family to the host behind 3 routers (the 2nd silent, the 3rd dropping 3 of 10 for the host),"
  echo "$rounds rounds each, our trace -$family then mtr -$family -r -n; the loss bound is three standard errors of the difference"
  printf "%-4s %-22s %-22s %8s %8s %7s %7s   %s\n" "hop" "mtr address" "our address" "mtr loss" "our loss" \
    "diff" "bound" "verdict"
  local table
  table=$(awk -v expected="$expected" '
    BEGIN {
      split(expected, lines, "\n")
      for (i in lines) if (split(lines[i], w, " ") == 2) want[w[1]] = w[2]
    }
    FILENAME == ARGV[1] { m_loss[$1] = $2; m_sent[$1] = $3; m_addr[$1] = $4; if ($1 > last) last = $1; next }
    { o_loss[$1] = $2; o_sent[$1] = $3; o_addr[$1] = $4; if ($1 > last) last = $1 }
    END {
      failed = 0; chain = 1
      for (h = 1; h <= last; h++) {
        if (!(h in o_sent) || !(h in m_sent) || o_sent[h] <= 0 || m_sent[h] <= 0) {
          printf "%-4s %-22s %-22s %8s %8s %7s %7s   %s\n", h ".", (h in m_addr ? m_addr[h] : "-"),
            (h in o_addr ? o_addr[h] : "-"), "-", "-", "-", "-", "NOT MET"
          failed++; chain = 0
          continue
        }
        # Lost probes from the one-decimal percentages, exact for up to 1000 sent.
        lo = int(o_loss[h] * o_sent[h] / 100 + 0.5); lm = int(m_loss[h] * m_sent[h] / 100 + 0.5)
        p = (lo + lm) / (o_sent[h] + m_sent[h])
        bound = 300 * sqrt(p * (1 - p) * (1 / o_sent[h] + 1 / m_sent[h]))
        diff = 100 * (lo / o_sent[h] - lm / m_sent[h])
        ok = o_addr[h] == m_addr[h] && (diff < 0 ? -diff : diff) <= bound + 1e-9
        if (!ok) failed++
        if (o_addr[h] != want[h] || m_addr[h] != want[h]) chain = 0
        printf "%-4s %-22s %-22s %7.1f%% %7.1f%% %+7.1f %7.1f   %s\n", h ".", m_addr[h], o_addr[h], m_loss[h], o_loss[h],
          diff, bound, ok ? "met" : "NOT MET"
      }
      if (last != length(want)) chain = 0
      printf "hops: %d of %d met; both as the chain was built (%d hops, the silent one ???): %s\n",
        last - failed, last, length(want), chain ? "yes" : "NO"
    }' "$out/mtr.hops" "$out/ours.hops")
  echo "$table"

  local om mm op mp oc mc
  om=$(tail -n 1 "$out/trace")
  mm=$(tail -n 1 "$out/mtr")
  op=$(awk '{ s += $3 } END { print s + 0 }' "$out/ours.hops")
  mp=$(awk '{ s += $3 } END { print s + 0 }' "$out/mtr.hops")
  oc=$(awk -v c="$(field cpu_s "$om")" -v n="$op" 'BEGIN { print c * 1e6 / n }')
  mc=$(awk -v c="$(field cpu_s "$mm")" -v n="$mp" 'BEGIN { print c * 1e6 / n }')
  echo
  printf "%-24s %12s %12s %8s   %s\n" "" "mtr -r -n" "trace" "ratio" "target"
  row "CPU us per probe" "$mc" "$oc" "%12.1f" \
    "<= 1.00: $(verdict "$(awk -v o="$oc" -v r="$mc" 'BEGIN { print o / r }')" 0 1.0)"
  local wl=""
  [ "$family" != 4 ] || wl=$(head -n 1 "$out/window")
  [ -z "$wl" ] || row "window, CPU us per probe" "$mc" "$(field cpu_us_per_probe "$wl")" "%12.1f" "(the page, offscreen; no target)"
  row "wall time s" "$(field wall_s "$mm")" "$(field wall_s "$om")" "%12.1f"
  row "peak memory KiB" "$(field peak_rss_kib "$mm")" "$(field peak_rss_kib "$om")" "%12.0f"
  echo "probes (sent, summed over the hops): mtr $mp, trace $op; CPU s: mtr $(field cpu_s "$mm"), trace $(field cpu_s "$om")"
  echo "mtr's CPU is that of all its processes (mtr, mtr-packet and a helper it forks); its peak memory its largest one's"
  [ -z "$wl" ] || echo "window: $(field probes "$wl") probes, peak memory $(field peak_rss_kib "$wl") KiB; its picture: $reports/window-trace.png"
  echo "reports: $ours $theirs"
}
export -f path_inner

# The command line in IPv6 and in IPv4, each beside fping in the same
# family, in alternating rounds: the IPv4 ratios must hold for IPv6.
ipv6_inner() {
  set -euo pipefail
  local build=$1 count=$2 rounds=5 out i fam peer line logs
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  declare -A rate=() cpu=()
  per() { awk -v n="$count" -v v="$(field "$1" "$2")" -v s="$3" 'BEGIN { print (s == "rate" ? n / v : v * 1e6 / n) }'; }
  for ((i = 0; i < rounds; i++)); do
    for fam in 4 6; do
      peer=$QVT_PEER1
      [ "$fam" = 4 ] || peer=$QVT_PEER6_1
      "$build/bench/measure_run" fping "-$fam" -c "$count" -p 10 -b 18 "$peer" >/dev/null 2>"$out/fping" ||
        { cat "$out/fping" >&2; echo "bench: fping -$fam lost replies or failed" >&2; return 1; }
      line=$(tail -n 1 "$out/fping")
      rate[f$fam]+="$(per wall_s "$line" rate) "
      cpu[f$fam]+="$(per cpu_s "$line" cpu) "
      logs=$(mktemp -d)
      "$build/bench/measure_run" "$build/bin/quenvar-netcheck" ping "$peer" -n "$count" --log-folder "$logs" \
        >/dev/null 2>"$out/cli" || { cat "$out/cli" >&2; echo "bench: the command line failed" >&2; rm -rf "$logs"; return 1; }
      rm -rf "$logs"
      line=$(tail -n 1 "$out/cli")
      rate[c$fam]+="$(per wall_s "$line" rate) "
      cpu[c$fam]+="$(per cpu_s "$line" cpu) "
    done
  done
  local r4 r6 p4 p6 c4 c6
  # shellcheck disable=SC2086 # one figure a word
  { r4=$(median $(ratios "${cpu[c4]}" "${cpu[f4]}")); r6=$(median $(ratios "${cpu[c6]}" "${cpu[f6]}"));
    p4=$(median $(ratios "${rate[c4]}" "${rate[f4]}")); p6=$(median $(ratios "${rate[c6]}" "${rate[f6]}")); }
  echo
  echo "Command line (ping ADDRESS -n $count) beside fping -p 10 in each family, $rounds alternating rounds, medians"
  printf "%-24s %12s %12s %8s   %s\n" "" "fping -6" "command" "ratio" "expected"
  # shellcheck disable=SC2086
  { c6=$(median ${cpu[c6]}); c4=$(median ${cpu[c4]}); }
  row "pings per second" "$(median ${rate[f6]})" "$(median ${rate[c6]})" "%12.1f" "0.97-1.05: $(verdict "$p6" 0.97 1.05)"
  row "CPU us per ping" "$(median ${cpu[f6]})" "$c6" "%12.1f"
  printf "%-24s %12s %12s %8s\n" "" "fping -4" "command" "ratio"
  row "pings per second" "$(median ${rate[f4]})" "$(median ${rate[c4]})" "%12.1f" "0.97-1.05: $(verdict "$p4" 0.97 1.05)"
  row "CPU us per ping" "$(median ${cpu[f4]})" "$c4" "%12.1f"
  printf "%-24s %12s %12s %8.2f   %s\n" "CPU ratio to fping" "IPv4 $r4" "IPv6 $r6" \
    "$(awk -v a="$r6" -v b="$r4" 'BEGIN { print a / b }')" \
    "<= 1.20: $(verdict "$(awk -v a="$r6" -v b="$r4" 'BEGIN { print a / b }')" 0 1.2)"
  echo "rounds, CPU us per ping: fping -6 ${cpu[f6]}; command IPv6 ${cpu[c6]}; fping -4 ${cpu[f4]}; command IPv4 ${cpu[c4]}"
}
export -f ipv6_inner

# The monitor beside prometheus-smokeping-prober, both started at once on the
# same targets and ended together, so that the machine's load weighs on both
# alike: each under measure_run, its probes read from its own /metrics just
# before both get SIGTERM. The targets are addresses of one test host whose
# kernel answers them and drops 2 of 10 requests (scripts/netns-env.sh -m).
# Both are given the same buckets (ours) and the same request size (44 bytes
# of ICMP), so that their histograms and their work compare bucket for bucket.
monitor_buckets=0.0001,0.00025,0.0005,0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5
monitor_size=36
export monitor_buckets monitor_size

# Starts ours (the monitor) and theirs (smokeping_prober) on the first N
# addresses of QVT_MANY for SECONDS, each under measure_run, as root on raw
# sockets or as nobody on ICMP datagram sockets; leaves in OUT: ours.metrics,
# theirs.metrics (the last scrape), ours.run, theirs.run (measure_run's line),
# ours.road, theirs.road, ours.steady, theirs.steady (lines: CPU ns, probes
# sent; at 5 s and at the end) and targets (the addresses, a line each).
monitor_pair() {
  set -euo pipefail
  local build=$1 out=$2 count=$3 seconds=$4 road=$5 a i=0
  local as=() protocol=icmp
  if [ "$road" = datagram ]; then
    # Debian gives smokeping_prober's file the raw socket capability, which
    # it would take even as nobody. Under no_new_privs an exec grants no
    # capability its process did not hold, and the exec of env as nobody
    # clears what setpriv kept of root's (ours is run the same way).
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --no-new-privs env)
    protocol=udp
  fi
  : >"$out/targets"
  for a in $QVT_MANY; do
    ((i++ < count)) || break
    echo "$a" >>"$out/targets"
  done
  awk '{ print $1, $1 }' "$out/targets" >"$out/targets.monitor"
  chmod 644 "$out/targets" "$out/targets.monitor"
  # smokeping_prober's targets in a file of its own (else it reads
  # /etc/prometheus/smokeping_prober.yml, whose targets are not the test
  # network's): its protocol icmp is a raw socket, udp an ICMP datagram one
  # (its hosts on the command line would take raw ones only); the requests
  # of our size, 44 bytes of ICMP.
  {
    echo "targets:"
    echo "- interval: 1s"
    echo "  network: ip4"
    echo "  protocol: $protocol"
    echo "  size: $monitor_size"
    echo "  hosts:"
    sed 's/^/  - /' "$out/targets"
  } >"$out/smokeping.yml"
  chmod 644 "$out/smokeping.yml"
  "$build/bench/measure_run" "${as[@]}" "$build/bin/quenvar-netcheck" monitor --targets "$out/targets.monitor" \
    --interval 1 --listen 127.0.0.1:9386 >/dev/null 2>"$out/ours.err" &
  local ours=$!
  "$build/bench/measure_run" "${as[@]}" prometheus-smokeping-prober --config.file="$out/smokeping.yml" \
    --web.listen-address=127.0.0.1:9374 --buckets="$monitor_buckets" --log.level=warn \
    >/dev/null 2>"$out/theirs.err" &
  local theirs=$!
  # Which socket each one probes on: its sockets' inodes in /proc/net/raw
  # (raw) or /proc/net/icmp (ICMP datagram), looked at once both have begun.
  sleep 5
  local who pid inodes
  declare -A program=()
  for who in ours theirs; do
    pid=$([ "$who" = ours ] && echo "$ours" || echo "$theirs")
    pid=$(xargs <"/proc/$pid/task/$pid/children" | awk '{ print $1 }')
    program[$who]=$pid
    inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | sort -u | paste -sd '|')
    awk -v want="^($inodes)\$" 'FNR > 1 && $10 ~ want { n[FILENAME]++ }
      END { printf "%d raw, %d ICMP datagram sockets\n", n["/proc/net/raw"], n["/proc/net/icmp"] }' \
      /proc/net/raw /proc/net/icmp >"$out/$who.road"
  done
  # The steady state besides the whole process: CPU (its threads' time on a
  # processor, in ns) and probes sent from here to the end, so that neither
  # one's start weighs in, which counts for much in a short run of few targets.
  steady() {
    local who
    for who in ours theirs; do
      cat "/proc/${program[$who]}/task"/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }' \
        >>"$out/$who.steady"
    done
    curl -sf --max-time 20 http://127.0.0.1:9386/metrics >"$out/ours.metrics" || true
    curl -sf --max-time 20 http://127.0.0.1:9374/metrics >"$out/theirs.metrics" || true
    monitor_targets ours "$out/ours.metrics" | awk '{ s += $2 } END { print s + 0 }' >>"$out/ours.steady"
    monitor_targets theirs "$out/theirs.metrics" | awk '{ s += $2 } END { print s + 0 }' >>"$out/theirs.steady"
  }
  rm -f "$out/ours.steady" "$out/theirs.steady"
  steady
  sleep $((seconds - 5))
  steady
  kill -TERM "$ours" "$theirs"
  wait "$ours" || true
  wait "$theirs" || true
  tail -n 1 "$out/ours.err" >"$out/ours.run"
  tail -n 1 "$out/theirs.err" >"$out/theirs.run"
  [ -s "$out/ours.metrics" ] || { cat "$out/ours.err" >&2; echo "bench: no metrics from the monitor" >&2; return 1; }
  [ -s "$out/theirs.metrics" ] || { cat "$out/theirs.err" >&2; echo "bench: no metrics from smokeping_prober" >&2; return 1; }
}
export -f monitor_pair

# Per target, from a scrape: "ADDRESS SENT ANSWERED LOST MEDIAN_BUCKET", the
# median bucket the index (from 1) of the first bucket holding half the
# answers. Ours counts a probe lost once its time-out passed, theirs as soon
# as it went out unanswered: ours' loss is LOST of ANSWERED + LOST (a probe
# still out at the scrape is neither), theirs' SENT - ANSWERED of SENT.
monitor_targets() {
  awk -v who="$1" '
    function label(name,  m) { return match($0, name "=\"[^\"]*\"") ? substr($0, RSTART + length(name) + 2, RLENGTH - length(name) - 3) : "" }
    who == "ours" && /^quenvar_probes_sent_total\{/ { sent[label("target")] = $NF }
    who == "ours" && /^quenvar_probes_lost_total\{/ { lost[label("target")] = $NF }
    who == "ours" && /^quenvar_probe_round_trip_seconds_count\{/ { count[label("target")] = $NF }
    who == "ours" && /^quenvar_probe_round_trip_seconds_bucket\{/ { t = label("target"); cum[t, ++nb[t]] = $NF }
    who == "theirs" && /^smokeping_requests_total\{/ { sent[label("ip")] = $NF }
    who == "theirs" && /^smokeping_response_duration_seconds_count\{/ { count[label("ip")] = $NF }
    who == "theirs" && /^smokeping_response_duration_seconds_bucket\{/ { t = label("ip"); cum[t, ++nb[t]] = $NF }
    END {
      for (t in sent) {
        m = 0
        for (i = 1; i <= nb[t]; i++) if (count[t] > 0 && cum[t, i] * 2 >= count[t]) { m = i; break }
        l = who == "ours" ? lost[t] : sent[t] - count[t]
        print t, sent[t], count[t] + 0, l, m
      }
    }' "$2" | LC_ALL=C sort -k1,1
}
export -f monitor_targets

# Per target, smokeping_prober's figures (the first file, monitor_targets'
# lines) beside ours (the second): the loss within four standard errors of
# the difference (pooled), the median within one bucket of the other's.
# COUNT is how many targets there are; "full" prints the mean losses and the
# median buckets too, "short" one line.
monitor_agreement() {
  LC_ALL=C join "$1" "$2" | awk -v buckets="$monitor_buckets" -v expected="$3" -v mode="$4" '
    BEGIN { nb = split(buckets, le, ",") }
    {
      n1 = $2; l1 = $4; n2 = $7 + $8; l2 = $8
      if (n1 <= 0 || n2 <= 0) next
      p = (l1 + l2) / (n1 + n2); d = l2 / n2 - l1 / n1; d = d < 0 ? -d : d
      bound = 4 * sqrt(p * (1 - p) * (1 / n1 + 1 / n2))
      if (d <= bound + 1e-9) loss_ok++
      dm = $9 - $5; if ((dm < 0 ? -dm : dm) <= 1 && $5 > 0 && $9 > 0) median_ok++
      same += $5 == $9
      s1 += l1 / n1; s2 += l2 / n2; mb1[$5]++; mb2[$9]++; targets++
      if (d > worst) { worst = d; worst_bound = bound }
    }
    END {
      if (mode == "short") {
        printf "loss within 4 standard errors %d of %d, median within one bucket %d of %d; mean loss %.1f %% and %.1f %%",
          loss_ok, expected, median_ok, expected, 100 * s1 / targets, 100 * s2 / targets
        printf "; median buckets (le:targets) smokeping"
        for (i = 1; i <= nb; i++) if (mb1[i]) printf " %s:%d", le[i], mb1[i]
        printf ", monitor"
        for (i = 1; i <= nb; i++) if (mb2[i]) printf " %s:%d", le[i], mb2[i]
        printf "\n"
        exit
      }
      printf "%-24s %12.1f %12.1f\n", "loss %, mean of targets", 100 * s1 / targets, 100 * s2 / targets
      printf "per target, loss within 4 standard errors: %d of %d (largest difference %.1f points, its bound %.1f)   %s\n",
        loss_ok, expected, 100 * worst, 100 * worst_bound, loss_ok == expected ? "met" : "NOT MET"
      printf "per target, median within one bucket: %d of %d (the same bucket: %d)   %s\n",
        median_ok, expected, same, median_ok == expected ? "met" : "NOT MET"
      printf "median buckets (le:targets): smokeping"
      for (i = 1; i <= nb; i++) if (mb1[i]) printf " %s:%d", le[i], mb1[i]
      printf "; monitor"
      for (i = 1; i <= nb; i++) if (mb2[i]) printf " %s:%d", le[i], mb2[i]
      printf "\n"
    }'
}
export -f monitor_agreement

# CPU us per probe from a .steady file: between its two readings.
monitor_steady() {
  awk '{ v[NR] = $1 } END { print (v[3] - v[1]) / 1000 / (v[4] - v[2]) }' "$1"
}
export -f monitor_steady

# The monitor beside smokeping_prober: 100 targets for SECONDS, both as root
# on raw sockets; then, at 10, 100 and 1000 targets for GROWTH seconds each,
# both as nobody on ICMP datagram sockets (net.ipv4.ping_group_range of the
# test namespace lets nobody's group open them; as root the monitor would
# take raw sockets, and through the helper it is held to 200 probes a second).
monitor_inner() {
  set -euo pipefail
  local build=$1 seconds=$2 growth=$3 reports=$4 out
  out=$(mktemp -d)
  # Readable by nobody, the datagram road's user; removed however the run ends.
  chmod 755 "$out"
  # shellcheck disable=SC2064 # the folder's name now: the variable is gone at the exit
  trap "rm -rf '$out'" EXIT

  if ((seconds > 0)); then
    monitor_pair "$build" "$out" 100 "$seconds" raw
    cp "$out/ours.metrics" "$reports/monitor.metrics"
    cp "$out/theirs.metrics" "$reports/smokeping.metrics"
    monitor_targets ours "$out/ours.metrics" >"$out/ours.targets"
    monitor_targets theirs "$out/theirs.metrics" >"$out/theirs.targets"
    local om tm op tp oc tc
    om=$(cat "$out/ours.run")
    tm=$(cat "$out/theirs.run")
    op=$(awk '{ s += $2 } END { print s + 0 }' "$out/ours.targets")
    tp=$(awk '{ s += $2 } END { print s + 0 }' "$out/theirs.targets")
    oc=$(awk -v c="$(field cpu_s "$om")" -v n="$op" 'BEGIN { print c * 1e6 / n }')
    tc=$(awk -v c="$(field cpu_s "$tm")" -v n="$tp" 'BEGIN { print c * 1e6 / n }')
    echo
    echo "Monitor beside smokeping_prober, at the same time: 100 targets (one test host's kernel answering,"
    echo "dropping 2 of 10 requests) at 1 s for $seconds s, both as root on raw sockets"
    printf "%-24s %12s %12s %8s   %s\n" "" "smokeping" "monitor" "ratio" "target"
    row "CPU us per probe" "$tc" "$oc" "%12.1f" \
      "<= 1.00: $(verdict "$(awk -v o="$oc" -v r="$tc" 'BEGIN { print o / r }')" 0 1.0)"
    row "peak memory KiB" "$(field peak_rss_kib "$tm")" "$(field peak_rss_kib "$om")" "%12.0f" \
      "<= 1.00: $(verdict "$(awk -v o="$(field peak_rss_kib "$om")" -v r="$(field peak_rss_kib "$tm")" 'BEGIN { print o / r }')" 0 1.0)"
    local os ts
    os=$(monitor_steady "$out/ours.steady")
    ts=$(monitor_steady "$out/theirs.steady")
    row "  from 5 s on" "$ts" "$os" "%12.1f"
    row "probes sent" "$tp" "$op" "%12.0f"
    echo "CPU s: smokeping $(field cpu_s "$tm"), monitor $(field cpu_s "$om"); sockets: smokeping $(cat "$out/theirs.road"), monitor $(cat "$out/ours.road")"

    monitor_agreement "$out/theirs.targets" "$out/ours.targets" 100 full
    echo "their scrapes: $reports/monitor.metrics $reports/smokeping.metrics"
  fi

  ((growth > 0)) || return 0
  echo
  echo "Growth: the monitor beside smokeping_prober, at the same time, both as nobody on ICMP datagram sockets,"
  echo "$growth s each size; CPU us per probe over the whole process and from 5 s on (steady), peak memory KiB"
  printf "%-8s %10s %10s %7s %10s %10s %7s %10s %10s\n" "targets" "smokeping" "monitor" "ratio" "smokeping" "monitor" \
    "ratio" "smokeping" "monitor"
  printf "%-8s %29s %29s %21s\n" "" "CPU, whole process" "CPU, steady" "peak memory KiB"
  local n first="" roads="" om tm op tp oc tc os ts
  for n in 10 100 1000; do
    monitor_pair "$build" "$out" "$n" "$growth" datagram
    om=$(cat "$out/ours.run")
    tm=$(cat "$out/theirs.run")
    op=$(monitor_targets ours "$out/ours.metrics" | awk '{ s += $2 } END { print s + 0 }')
    tp=$(monitor_targets theirs "$out/theirs.metrics" | awk '{ s += $2 } END { print s + 0 }')
    oc=$(awk -v c="$(field cpu_s "$om")" -v n="$op" 'BEGIN { print c * 1e6 / n }')
    tc=$(awk -v c="$(field cpu_s "$tm")" -v n="$tp" 'BEGIN { print c * 1e6 / n }')
    os=$(monitor_steady "$out/ours.steady")
    ts=$(monitor_steady "$out/theirs.steady")
    [ -n "$first" ] || first=$os
    printf "%-8s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f %10s %10s\n" "$n" "$tc" "$oc" \
      "$(awk -v o="$oc" -v r="$tc" 'BEGIN { print o / r }')" "$ts" "$os" "$(awk -v o="$os" -v r="$ts" 'BEGIN { print o / r }')" \
      "$(field peak_rss_kib "$tm")" "$(field peak_rss_kib "$om")"
    roads+="$n: monitor $(cat "$out/ours.road"), smokeping $(cat "$out/theirs.road"), probes sent $op and $tp"$'\n'
    monitor_targets ours "$out/ours.metrics" >"$out/ours.targets"
    monitor_targets theirs "$out/theirs.metrics" >"$out/theirs.targets"
    roads+="    $(monitor_agreement "$out/theirs.targets" "$out/ours.targets" "$n" short)"$'\n'
  done
  printf "%s" "$roads"
  local grow
  grow=$(awk -v o="$os" -v r="$first" 'BEGIN { print o / r }')
  printf "the monitor's steady CPU per probe at 1000 targets over that at 10: %.2f   <= 1.50: %s\n" "$grow" \
    "$(verdict "$grow" 0 1.5)"
}
export -f monitor_inner

if [ -z "$only" ]; then
  scripts/netns-env.sh -P "$build/tests/programs/quenvar-icmp-peer" -p kernel -- \
    bash -c 'inner "$@"' _ "$build" "$loop_count" "$window_count" "$long_count"
fi
if [ -z "$only" ] || [ "$only" = ipv6 ]; then
  scripts/netns-env.sh -P "$build/tests/programs/quenvar-icmp-peer" -p kernel -- \
    bash -c 'ipv6_inner "$@"' _ "$build" "$window_count"
fi
((path_rounds + monitor_seconds + monitor_growth > 0)) || exit 0
reports=${BENCH_REPORTS:-$(mktemp -d /tmp/quenvar-bench-path.XXXXXX)}
mkdir -p "$reports"
reports=$(cd "$reports" && pwd)
if ((monitor_seconds + monitor_growth > 0)); then
  scripts/netns-env.sh -P "$build/tests/programs/quenvar-icmp-peer" -p kernel -m "addresses=1000 loss=2" \
    -s "net.ipv4.ping_group_range=65534 65534" -- \
    bash -c 'monitor_inner "$@"' _ "$build" "$monitor_seconds" "$monitor_growth" "$reports"
fi
((path_rounds > 0)) || exit 0
families=(4 6)
[ "$only" != path ] || families=(4)
[ "$only" != ipv6 ] || families=(6)
for family in "${families[@]}"; do
  scripts/netns-env.sh -P "$build/tests/programs/quenvar-icmp-peer" -r "$path_chain" -- \
    bash -c 'path_inner "$@"' _ "$build" "$path_rounds" "$reports" "$path_silent" "$family"
done
