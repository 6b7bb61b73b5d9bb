#!/usr/bin/env bash
# Compares what two builds of the program show and write: the same scenes
# are played on each, inside test networks, and every text of both faces is
# compared after normalising only what must vary between two plays of one
# scene. For a change that must leave the faces as they were (a refactor):
# any difference it prints is a change of the program's words, order, line
# breaks, encoding or counts.
#
#   bash scripts/compare-faces.sh [-k] BEFORE_BUILD AFTER_BUILD
#
#   -k  keep the temporary folder (raw outputs, transcripts) and print its path
#
# A build folder is one that CMake built with the tests on; the script needs
# in it the command (quenvar-netcheck, in bin/ or, in builds before the
# folder move, console/), the window test program quenvar-netcheck-e2e with
# its libraries, and compile_commands.json. A baseline, e.g. the last commit
# before the folder move, is built in a worktree of its own:
#
#   git worktree add --detach /work/before28 3783954
#   cd /work/before28
#   cmake -S . -B build -DQUENVAR_TESTS=ON -DQUENVAR_BENCH=OFF
#   cmake --build build -j2 --target quenvar-netcheck quenvar-netcheck-e2e \
#     quenvar-icmp-peer quenvar-dns-peer quenvar-netns-env
#
# and the build to compare with it the same way (from main, say). The test
# hosts, the DNS server and the test networks are test tools: those of
# AFTER_BUILD serve both builds (tests/programs/quenvar-netns-env with the
# peers beside it). Comparing a build with itself shows what noise is left.
#
# The network: every scene runs inside quenvar-netns-env, which moves it into
# a network namespace of its own with no route off the machine, beside test
# hosts in peer namespaces (addresses in 198.18.0.0/15), names resolved only
# by its test DNS server (a resolv.conf bound in a mount namespace of the
# scene's own; the machine's /etc is never touched), and removes them all when
# the scene ends, fails or is interrupted. The namespaces are named after the
# tool's process id; the script also removes any of those left behind. No
# product host, default host or real survey target is ever pinged or looked
# up: the survey's targets are test hosts on the command line as in the
# window, whose driver sets them (and the host text) before it clicks.
#
# What is compared, for each build, scene by scene:
#   the command line: standard output, standard error, exit status, every
#     run log file (name and bytes) and every --save file;
#   the window (offscreen, driven by scripts/compare-faces-window.cpp, built
#     here against each build's own window library): its controls' texts,
#     the statistics and reply boxes, every message box, the run log files
#     and, on the path page, the report, table and state line and the saved
#     report.
# Scenes: ping to a host that answers after 20 ms, one by name, a silent
#   host (time-outs), hosts that answer with each kind of ICMP error, a name
#   the DNS server does not know, a host behind no route, Ctrl-C (SIGINT)
#   before the first answer and after the third, a log folder that disappears
#   during the run, runs in a Chinese UTF-8 and a GB18030 locale; the
#   survey with test hosts in place of the regions (quiet, -v, --save, a
#   --save that cannot be written); the path test over a routed path of
#   namespaces (names, a silent router, a router that refuses, a host that
#   never answers, an unknown name, --save onto an existing file); usage
#   errors, --help and --version; and the window's run (its host text
#   edited during the run), time-outs, errors, an unknown name, an empty
#   host text, a survey stopped in its first region, the path page, runs in
#   the Chinese locales. A comparison takes about three minutes.
#
# The one deliberate change: a continuous run's log is named after the host
# the run started with, whatever the host text reads when the log is written.
# The window scene that edits the host text during its run checks that rule on
# AFTER_BUILD (a failure when it does not hold) and tells which rule
# BEFORE_BUILD follows; the host part of that one log's name is left out of
# the comparison and reported apart. The rule came in with commit c3d7edf,
# before 3783954: to see it reported as a change, compare a build of its
# parent, 5f0a9fb, with main (that comparison also shows the path report's
# and the help's changes of the commits between them).
#
# The exit status: 0 when the transcripts agree, 1 when they differ (the
# difference is printed), 2 when the comparison could not be made, or not in
# full (the window driver did not build against a build: what could be
# compared is still printed, the window's scenes marked not played). Needs root
# (network namespaces), perl and, for the Chinese locales, localedef and the
# zh_CN locale sources (without them those scenes are left out, and said so).
# It writes only into a temporary folder of its own, removed at the end.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
here="$(dirname "$self")"

# ---------------------------------------------------------------------------
# The scenes, played inside a test network (bash compare-faces.sh --inner NET):
# each network's scenes on the before build, then the same on the after
# build. The outer part below passes what they need in CF_* variables.
# ---------------------------------------------------------------------------
if [[ ${1:-} == --inner ]]; then
  set +e
  net=$2
  # The programs see only these variables: a clean, repeatable environment
  # whose home and state folders lie in the temporary folder.
  runenv=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$CF_WORK/home" TMPDIR="$CF_WORK/tmp"
          XDG_RUNTIME_DIR="$CF_WORK/xdg-run" XDG_CONFIG_HOME="$CF_WORK/home/.config"
          XDG_CACHE_HOME="$CF_WORK/home/.cache" XDG_DATA_HOME="$CF_WORK/home/.local/share")

  scene() {  # NAME [KEY=VALUE...]: a new scene's folder, in the C.UTF-8 locale
    n=$((n + 1))
    dir=$(printf '%s/%02d-%s' "$base" "$n" "$1")
    shift
    logs=$dir/logs
    mkdir -p "$logs" "$dir/save" "$dir/window"
    printf '%s\n' "$@" >"$dir/meta"
    locale=(LC_ALL=C.UTF-8)
    charset=UTF-8
  }
  # The Chinese locales, made by the outer part into CF_WORK/locale.
  in_locale() {  # NAME CHARSET: true when the locale is there
    [[ -d $CF_WORK/locale/$1 ]] || return 1
    locale=(LOCPATH="$CF_WORK/locale" LC_ALL="$1")
    charset=$2
    echo "locale=$1" >>"$dir/meta"
  }
  note_command() {
    local text="quenvar-netcheck"
    for a in "$@"; do text+=" $(printf '%q' "$a")"; done
    echo "command=$text" >>"$dir/meta"
    echo "charset=$charset" >>"$dir/meta"
  }
  cli() {  # ARG...: the command line, to its end
    note_command "$@"
    (cd "$dir" && exec "${runenv[@]}" "${locale[@]}" "$cli" "$@" </dev/null >"$dir/stdout" 2>"$dir/stderr")
    echo $? >"$dir/status"
  }
  # The command line, its standard output read line by line as it comes:
  # ACTION runs (with the line in $line and the program's id in $pid) at
  # each line until it returns 0 once. A generous guard interrupts a program
  # still running after 300 s, which then shows as a difference.
  cli_watched() {  # ACTION ARG...
    local action=$1
    shift
    note_command "$@"
    mkfifo "$dir/stdout.fifo"
    (cd "$dir" && exec "${runenv[@]}" "${locale[@]}" timeout -s INT 300 "$cli" "$@" </dev/null \
      >"$dir/stdout.fifo" 2>"$dir/stderr") &
    pid=$!
    local acted=
    while IFS= read -r line || [[ -n $line ]]; do
      [[ -z $acted ]] && "$action" && acted=1
    done < <(tee "$dir/stdout" <"$dir/stdout.fifo")
    wait "$pid"
    echo $? >"$dir/status"
    rm -f "$dir/stdout.fifo"
  }
  window() {  # DRIVER ARG...: the window, offscreen, through one scene
    echo "charset=$charset" >>"$dir/meta"
    echo "window=$(printf '%q ' "$@")" >>"$dir/meta"
    if [[ -n $CF_WINDOW_LEFT_OUT ]]; then
      echo "left_out=$CF_WINDOW_LEFT_OUT" >>"$dir/meta"
      return
    fi
    (cd "$dir" && exec "${runenv[@]}" "${locale[@]}" QT_QPA_PLATFORM=offscreen timeout -s TERM 300 "$driver" \
      --out "$dir/window" --log-folder "$logs" "$@" </dev/null >"$dir/window/driver-output" 2>&1)
    echo $? >"$dir/status"
  }

  # Actions for cli_watched.
  on_start_line() { [[ $line == "正在 Ping"* ]] && kill -INT "$pid"; }
  third_reply=0
  on_third_reply() { [[ $line == *的回复* ]] && ((++third_reply == 3)) && kill -INT "$pid"; }
  on_first_reply() { [[ $line == *的回复* ]] && rm -rf "$dir/vanishing"; }

  # The survey's targets: regions answering after 40 and 60 ms, silent,
  # refusing with a host-unreachable after 60 ms (each few enough pings in a
  # 1000 ms region for no block of 50, whose place would be a matter of
  # timing), an empty text, a name unknown to the DNS server, a name it
  # knows, no route; the last region silent, so that what the window's reply
  # box keeps of it is the same in every play (three time-outs of 300 ms fit
  # a 1000 ms region and its 100 ms grace, a fourth does not).
  survey_targets() {
    echo "$QVT_PEER6,$QVT_PEER2,$QVT_PEER8,,nx.quenvar.test,survey.quenvar.test,$QVT_PEER7,198.18.250.2,$QVT_PEER6,$QVT_PEER2"
  }

  scenes_hosts() {
    # Usage, help and version: no packet, the texts alone.
    local usage=(
      "--help" "--version" "bogus" "ping" "ping -n 0 $QVT_PEER1" "ping --bogus $QVT_PEER1" "ping a b"
      "survey extra" "survey --targets a,b" "trace" "trace -c 0 $QVT_PEER1" "trace --max-hops 99 $QVT_PEER1"
      "ping $QVT_PEER1 --log-folder @scene@/missing")
    for u in "${usage[@]}"; do
      scene "cli-usage"
      read -r -a words <<<"${u//@scene@/$dir}"
      cli "${words[@]}"
    done
    scene "cli-usage-control-character"
    cli ping $'198.18.1.2\t'

    scene "cli-ping-replies"
    cli ping "$QVT_PEER1" -n 60 --log-folder "$logs"
    scene "cli-ping-by-name"
    cli ping echo.quenvar.test -n 5 --log-folder "$logs"
    scene "cli-ping-timeouts"
    cli ping "$QVT_PEER2" -n 3 --timeout-ms 200 --log-folder "$logs"
    local i=0
    for e in $CF_ERRORS; do
      i=$((i + 1))
      scene "cli-ping-icmp-error-${e//:/-}"
      local peer="QVT_PEER$((8 + i))"
      cli ping "${!peer}" -n 3 --timeout-ms 500 --log-folder "$logs"
    done
    scene "cli-ping-unknown-name"
    cli ping nx.quenvar.test -n 3 --log-folder "$logs"
    scene "cli-ping-no-route"
    cli ping 198.18.250.2 -n 3 --log-folder "$logs"
    scene "cli-ping-interrupt-before-an-answer"
    cli_watched on_start_line ping "$QVT_PEER2" --log-folder "$logs"
    # The host answers after 300 ms: the ping under way at the interrupt has
    # 100 ms of grace and is abandoned, so the run ends with three replies.
    scene "cli-ping-interrupt-after-three-replies"
    third_reply=0
    cli_watched on_third_reply ping "$QVT_PEER5" --log-folder "$logs"
    scene "cli-ping-log-folder-gone"
    mkdir "$dir/vanishing"
    cli_watched on_first_reply ping -n 100 --log-folder "$dir/vanishing" -- "  $QVT_PEER1 "
    scene "cli-ping-chinese-utf8"
    if in_locale zh_CN.UTF-8 UTF-8; then
      cli ping "$QVT_PEER1" -n 3 --log-folder "$logs"
    fi
    scene "cli-ping-gb18030"
    if in_locale zh_CN.GB18030 GB18030; then
      cli ping echo.quenvar.test -n 3 --log-folder "$logs"
    fi
    scene "cli-ping-gb18030-failing"
    if in_locale zh_CN.GB18030 GB18030; then
      cli ping "$QVT_PEER3" -n 3 --log-folder "$logs"
    fi

    scene "cli-survey"
    cli survey --targets "$(survey_targets)" --region-ms 1000 --timeout-ms 300 --save "$dir/save/regions.txt"
    scene "cli-survey-verbose" survey=1
    cli survey -v --targets "$(survey_targets)" --region-ms 1000 --timeout-ms 300
    local answering="$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6,$QVT_PEER6"
    scene "cli-survey-all-answer"
    cli survey --targets "$answering" --region-ms 200 --save "$dir/save/regions.txt"
    scene "cli-survey-save-unwritable"
    cli survey --targets "$answering" --region-ms 200 --save "$dir/save/missing/regions.txt"

    scene "window-controls"
    window --scene controls
    # The deliberate change: the host text is edited after the 10th ping.
    scene "window-run-host-edited" "start_host=$QVT_PEER1" "edited_host=198.18.2.2"
    window --scene run --host "$QVT_PEER1" --pings 60 --edit-after 10 --edit-to 198.18.2.2
    scene "window-run-timeouts"
    window --scene run --host "$QVT_PEER2" --pings 4 --timeout-ms 200
    scene "window-run-host-unreachable"
    window --scene run --host "$QVT_PEER3" --pings 4
    scene "window-run-time-to-live-exceeded"
    window --scene run --host "$QVT_PEER4" --pings 3
    scene "window-run-unknown-name"
    window --scene run --host nx.quenvar.test --pings 3
    scene "window-run-empty-host"
    window --scene run --host "" --pings 2
    scene "window-survey-stopped-in-its-first-region"
    window --scene survey --targets "$(survey_targets)" --region-ms 1000 --timeout-ms 300 --stop-region 1 --stop-after 3
    scene "window-run-chinese-utf8"
    if in_locale zh_CN.UTF-8 UTF-8; then
      window --scene run --host "$QVT_PEER1" --pings 5
    fi
    scene "window-run-gb18030"
    if in_locale zh_CN.GB18030 GB18030; then
      window --scene run --host echo.quenvar.test --pings 5
    fi
  }

  trace_quick=(--round-ms 200 --timeout-ms 300)
  scenes_path() {
    scene "cli-trace-names-silent-router" trace=1
    cli trace path.quenvar.test -c 3 --names "${trace_quick[@]}" --save "$dir/save/report.txt"
    scene "cli-trace-save-onto-a-file" trace=1
    printf 'an older report\n' >"$dir/save/report.txt"
    cli trace "$QVT_PATH_HOST" -c 1 "${trace_quick[@]}" --save "$dir/save/report.txt"
    scene "cli-trace-unknown-name" trace=1
    cli trace nx.quenvar.test -c 1 "${trace_quick[@]}"
    scene "window-trace-names-silent-router" trace=1
    window --scene trace --host "$QVT_PATH_HOST" --rounds 2 --round-ms 1000 --timeout-ms 300 --names
  }
  scenes_refusing() {
    scene "cli-trace-refusing-router" trace=1
    cli trace "$QVT_PATH_HOST" -c 2 "${trace_quick[@]}"
    scene "cli-ping-refusing-router"
    cli ping "$QVT_PATH_HOST" -n 3 --log-folder "$logs"
  }
  scenes_deaf() {
    scene "cli-trace-host-never-answers" trace=1
    cli trace "$QVT_PATH_HOST" -c 2 --max-hops 5 "${trace_quick[@]}"
  }

  for side in before after; do
    if [[ $side == before ]]; then cli=$CF_BEFORE_CLI driver=$CF_BEFORE_DRIVER; else cli=$CF_AFTER_CLI driver=$CF_AFTER_DRIVER; fi
    base=$CF_WORK/raw/$side/$net
    mkdir -p "$base"
    n=0
    "scenes_$net"
  done
  exit 0
fi

# ---------------------------------------------------------------------------
# The outer part: checks, the window driver, the test networks, the
# comparison.
# ---------------------------------------------------------------------------
keep=
if [[ ${1:-} == -k ]]; then
  keep=1
  shift
fi
if [[ $# -ne 2 ]]; then
  sed -n '/^#   bash scripts/p' "$self" >&2
  exit 2
fi
fail() {
  echo "compare-faces: $*" >&2
  exit 2
}
[[ $(id -u) -eq 0 ]] || fail "needs root, for the test networks' namespaces"
for tool in perl ip mkfifo timeout tee; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
before_build=$(cd "$1" && pwd) || fail "no build folder $1"
after_build=$(cd "$2" && pwd) || fail "no build folder $2"

# The command: bin/ now, console/ before the folder move.
find_command() {
  local build=$1
  for rel in bin/quenvar-netcheck console/quenvar-netcheck console/cli/quenvar-netcheck; do
    if [[ -x $build/$rel ]]; then
      echo "$build/$rel"
      return
    fi
  done
  fail "no quenvar-netcheck in $build (bin/ or console/): build the target quenvar-netcheck"
}
before_cli=$(find_command "$before_build")
after_cli=$(find_command "$after_build")
netns_env=$after_build/tests/programs/quenvar-netns-env
for p in "$netns_env" "$(dirname "$netns_env")/quenvar-icmp-peer" "$(dirname "$netns_env")/quenvar-dns-peer"; do
  [[ -x $p ]] || fail "no $p: build the targets quenvar-netns-env quenvar-icmp-peer quenvar-dns-peer in $after_build"
done

work=$(mktemp -d /tmp/compare-faces.XXXXXX)
env_pids=()
cleanup() {
  # Everything below is tried, whatever fails (the tool ends with its
  # command's status, or 128+N after a signal).
  set +e
  local pid
  for pid in "${env_pids[@]}"; do
    # The tool takes its network down itself when it gets SIGTERM.
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
    local ns
    for ns in /var/run/netns/qvt-"$pid"-*; do
      [[ -e $ns ]] && ip netns del "$(basename "$ns")" 2>/dev/null
    done
  done
  if [[ -n $keep ]]; then
    echo "compare-faces: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/home" "$work/tmp" "$work/xdg-run" "$work/locale" "$work/raw" "$work/driver"
chmod 0700 "$work/xdg-run"

# The Chinese locales, made for this run only (LOCPATH points at them).
for l in zh_CN.UTF-8:UTF-8 zh_CN.GB18030:GB18030; do
  name=${l%%:*}
  if ! command -v localedef >/dev/null ||
     ! localedef -c -i zh_CN -f "${l##*:}" "$work/locale/$name" >"$work/locale/$name.log" 2>&1 ||
     [[ ! -e $work/locale/$name/LC_CTYPE ]]; then
    echo "compare-faces: the locale $name could not be made here; its scenes are left out" >&2
    rm -rf "${work:?}/locale/$name"
  fi
done

# The window driver, built against each build's own window library with the
# flags and libraries of that build's quenvar-netcheck-e2e (which has the
# same needs), so that it sees the window as that build has it.
# Where it cannot be built (a build without the window test program, or a
# window whose members the driver uses have changed), the window's scenes
# are left out for both builds and the comparison counts as incomplete.
build_driver() {  # BUILD OUT: false, with the reason on standard error, when it cannot be built
  local build=$1 out=$2 line dir command
  local link=$build/tests/programs/CMakeFiles/quenvar-netcheck-e2e.dir/link.txt
  if [[ ! -f $build/compile_commands.json || ! -f $link ]]; then
    echo "no compile_commands.json or quenvar-netcheck-e2e in $build (configure it with -DQUENVAR_TESTS=ON and build quenvar-netcheck-e2e)" >&2
    return 1
  fi
  mapfile -t line < <(perl -MJSON::PP -e '
    local $/; open my $f, "<", $ARGV[0] or die; my $all = decode_json(<$f>);
    for my $e (@$all) {
      next unless $e->{file} =~ m{/tests/programs/e2e_window\.cpp$};
      print "$e->{directory}\n", ($e->{command} // join(" ", @{$e->{arguments}})), "\n";
      last;
    }' "$build/compile_commands.json")
  if [[ ${#line[@]} -ne 2 ]]; then
    echo "compile_commands.json of $build has no entry for tests/programs/e2e_window.cpp" >&2
    return 1
  fi
  dir=${line[0]}
  command=$(perl -e '($c, $o, $s) = @ARGV; $c =~ s/ -Werror\b//g; $c =~ s/ -o \S+ -c \S+\s*$/ -o "$o" -c "$s"/ or die "unknown form\n"; print $c' \
    "${line[1]}" "$out.o" "$here/compare-faces-window.cpp") || { echo "cannot read the compile command of $build" >&2; return 1; }
  if ! (cd "$dir" && eval "$command") >"$out.log" 2>&1; then
    tail -n 20 "$out.log" >&2
    echo "the window driver does not compile against $build" >&2
    return 1
  fi
  command=$(perl -e '($c, $o, $x) = @ARGV; $c =~ s{"?CMakeFiles/quenvar-netcheck-e2e\.dir/e2e_window\.cpp\.o"?}{"$o"} or die;
                     $c =~ s{ -o quenvar-netcheck-e2e }{ -o "$x" } or die; print $c' "$(cat "$link")" "$out.o" "$out") ||
    { echo "cannot read the link command of $build" >&2; return 1; }
  if ! (cd "$build/tests/programs" && eval "$command") >>"$out.log" 2>&1; then
    tail -n 20 "$out.log" >&2
    echo "the window driver does not link against $build" >&2
    return 1
  fi
}
echo "compare-faces: building the window driver against each build" >&2
window_left_out=
for side in before after; do
  build_var=${side}_build
  if ! build_driver "${!build_var}" "$work/driver/$side" 2>"$work/driver/$side.why"; then
    cat "$work/driver/$side.why" >&2
    window_left_out="the window driver could not be built against the $side build: $(tail -n 1 "$work/driver/$side.why")"
  fi
done
[[ -z $window_left_out ]] || echo "compare-faces: the window's scenes are left out: $window_left_out" >&2

# The ICMP errors the hosts answer with, one host each (hosts 9 on): every
# reason the program words, and a type it has no word for.
errors="3:0 3:1 3:2 3:3 3:4 3:5 3:6 3:7 3:13 3:15 4:0 5:0 11:0 11:1 12:0:ptr=1 40:0"
host_args=(
  -p "wait:20 reply"              # 1: answers after 20 ms
  -p none                         # 2: silent
  -p "error:3:1"                  # 3: host unreachable
  -p "error:11:0"                 # 4: time to live exceeded
  -p "concurrent wait:300 reply"  # 5: answers after 300 ms, each request at once
  -p "wait:40 reply"              # 6, 7: survey regions
  -p "wait:60 reply"
  -p "wait:60 error:3:1"          # 8: a survey region that fails slowly
)
for e in $errors; do host_args+=(-p "error:$e"); done
host_args+=(-n echo.quenvar.test=198.18.1.2 -n survey.quenvar.test=198.18.7.2)

export CF_WORK=$work CF_BEFORE_CLI=$before_cli CF_AFTER_CLI=$after_cli
export CF_BEFORE_DRIVER=$work/driver/before CF_AFTER_DRIVER=$work/driver/after CF_ERRORS=$errors
export CF_WINDOW_LEFT_OUT=$window_left_out
play() {  # NET TOOL-ARGS...: the scenes of NET, both builds, in one test network
  local net=$1 status=0
  shift
  echo "compare-faces: playing the scenes of the test network '$net'" >&2
  "$netns_env" "$@" -- bash "$self" --inner "$net" >"$work/net-$net.log" 2>&1 &
  env_pids+=($!)
  wait "${env_pids[-1]}" || status=$?
  if [[ $status -ne 0 ]]; then
    cat "$work/net-$net.log" >&2
    fail "the test network '$net' ended with status $status"
  fi
}
play hosts "${host_args[@]}"
play path -r "routers=3 silent=2 host=wait:20,reply" \
  -n r1.quenvar.test=198.19.128.2 -n r3.quenvar.test=198.19.128.10 -n path.quenvar.test=198.19.128.14
play refusing -r "routers=2 reject=2:admin-prohibited"
play deaf -r "routers=2 host=none"

# ---------------------------------------------------------------------------
# The transcripts: every scene's outputs in one text per build, normalised.
# ---------------------------------------------------------------------------
cat >"$work/transcript.pl" <<'PERL'
# transcript.pl RAW_SIDE_FOLDER EXPECTED_OUT: prints the side's transcript.
#
# Every output is shown as text with its encoding made visible, then put
# through the rules below, and nothing else is changed.
#
# Made visible (never normalised away):
#   - a UTF-8 byte-order mark at the start: <BOM>;
#   - bytes that are not valid in the scene's character set (UTF-8, or GB18030
#     in the GB18030 scenes): <not valid CHARSET>, then the text with each
#     such byte as \xHH;
#   - CR: <CR> (so CR LF and LF differ on the page), any other control
#     character but tab and LF, and U+FEFF inside a text: <U+XXXX>;
#   - a text that does not end with a line break: <no line break at the end>;
#     an empty one: <empty>.
#
# The rules, each for something that differs between two plays of one scene:
#   1. The scene's own folder and the temporary folder (paths in messages and
#      --save texts): <scene>, <work>. They are made afresh for every play.
#   2. A moment, as the program writes it before each reply line, in a
#      failure line and after 开始时间： ("18 Dec 2026 02:32:08" in the C
#      locale, "2026/12/18 02:32:08" in zh_CN; the time is left out at
#      midnight): <moment>. Only these two forms are matched: a moment written
#      in another form stays as it is and shows as a difference.
#   3. A run log's or saved report's file name, "日志" then the day (YYYYMMDD),
#      a blank and the moment number: 日志<day> <moment>.txt. The clock.
#      Files of one scene are listed in the order of their real names, the
#      order they were written in.
#   4. Round trips in milliseconds, and the figures made of them: the time of
#      a reply line (时间=N毫秒), the shortest, longest and average of a
#      statistics block (最短 = N毫秒 ...) and of a survey region's line
#      (平均 N毫秒，最短 N毫秒，最长 N毫秒): <ms>. Only numbers from 1 on: the
#      test hosts answer after 20 ms or more, so a 0 is a figure without any
#      reply and stays. The loss, the counts and the 100/200/300 ms counts
#      stay as they are (the test hosts' delays keep them far from any bound).
#   5. The path test's hop lines (its report and the window's table): the five
#      round-trip columns (最近 平均 最好 最差 标准差) become N.N, right-aligned
#      in the same width as the number they replace, so that the line's width
#      and every column's place are still compared. A round trip of 100 ms or
#      more would widen its column; the routers answer within a millisecond
#      and the host after 20 ms.
#   6. Only in the reply lines of the command line's survey -v: a run of
#      identical reply lines (after the rules above) becomes its first line,
#      marked <one or more such lines>: how many pings fit a region of a
#      survey is a matter of timing. Time-out and failure lines are never
#      merged. (The window's survey is stopped after a set number of replies,
#      and what its reply box keeps at the end is the silent last region's.)
# Random identifiers (the echo identifier and sequence numbers, the path
# test's) appear in no text of either face, so no rule is needed for them.
use strict;
use warnings;
use utf8;
use Encode qw(decode FB_CROAK FB_PERLQQ);
binmode STDOUT, ':encoding(UTF-8)';

my ($raw, $expected_out) = @ARGV;
open my $expected, '>:encoding(UTF-8)', $expected_out or die "$expected_out: $!\n";

sub slurp {
  my ($path) = @_;
  open my $f, '<:raw', $path or return undef;
  local $/;
  my $bytes = <$f>;
  return $bytes // '';
}

# Bytes to text, undef when they are not valid in the character set. GB18030
# through the system's iconv, which knows it whole.
my $scratch = "$ARGV[0]/../gb18030.bytes";
sub strict_decode {
  my ($bytes, $charset) = @_;
  if ($charset ne 'GB18030') {
    my $copy = $bytes;
    return eval { decode($charset, $copy, FB_CROAK) };
  }
  open my $f, '>:raw', $scratch or die "$scratch: $!\n";
  print $f $bytes;
  close $f;
  # (iconv's own complaint about a bad byte is not wanted: the text says it.)
  open my $saved, '>&', \*STDERR or die;
  open STDERR, '>', '/dev/null' or die;
  open my $p, '-|:raw', 'iconv', '-f', 'GB18030', '-t', 'UTF-8', $scratch or die "iconv: $!\n";
  open STDERR, '>&', $saved or die;
  local $/;
  my $utf8 = <$p> // '';
  close $p;
  unlink $scratch;
  return undef if $? != 0;
  return decode('UTF-8', $utf8, FB_CROAK);
}

sub visible {  # bytes, charset -> text with its encoding made visible
  my ($bytes, $charset) = @_;
  my $out = '';
  $out .= '<BOM>' if $bytes =~ s/\A\xEF\xBB\xBF//;
  my $text = strict_decode($bytes, $charset);
  if (!defined $text) {
    $out .= "<not valid $charset>";
    # Each byte that does not decode as \xHH (GBK's table for GB18030).
    $text = decode($charset eq 'GB18030' ? 'cp936' : $charset, $bytes, FB_PERLQQ);
  }
  return '<empty>' . "\n" if $out eq '' && $text eq '';
  $text =~ s/\r/<CR>/g;
  $text =~ s/([\x00-\x08\x0B-\x1F\x7F\x{FEFF}])/sprintf('<U+%04X>', ord $1)/ge;
  $text .= "<no line break at the end>\n" if $text ne '' && $text !~ /\n\z/;
  return $out . $text;
}

sub visible_name {  # a file name's bytes -> text, as visible() shows a text
  my ($bytes) = @_;
  my $copy = $bytes;
  my $text = eval { decode('UTF-8', $copy, FB_CROAK) };
  $text = '<not valid UTF-8>' . decode('UTF-8', $bytes, FB_PERLQQ) if !defined $text;
  $text =~ s/([\x00-\x1F\x7F\x{FEFF}])/sprintf('<U+%04X>', ord $1)/ge;
  return $text;
}

my $month = qr/(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/;
sub normalised {  # text, scene folder, work folder, flags -> text
  my ($text, $scene, $work, $flags) = @_;
  # 1
  $text =~ s/\Q$scene\E/<scene>/g;
  $text =~ s/\Q$work\E/<work>/g;
  (my $root = $work) =~ s{/raw/[^/]+\z}{};
  $text =~ s/\Q$root\E/<work>/g;
  # 2
  $text =~ s{(?<![\d/])(?:\d{1,2} $month \d{4}|\d{4}/\d{1,2}/\d{1,2})(?: \d{1,2}:\d{2}:\d{2})?(?![\d:])}{<moment>}g;
  # 3
  $text =~ s{日志\d{8} \d+(?:[.,]\d+)?\.txt}{日志<day> <moment>.txt}g;
  # 4
  $text =~ s{时间=[1-9]\d*毫秒}{时间=<ms>毫秒}g;
  $text =~ s{(最短 = |最长 = |平均 = |平均 |最短 |最长 )[1-9]\d*毫秒}{$1<ms>毫秒}g;
  # 5
  if ($flags->{trace}) {
    $text =~ s{^(\s*\d+\.\s+\S.*?\d+\.\d%\s+\d+)((?:\s+\d+\.\d){5})(?=<CR>|$)}{
      my ($head, $tail) = ($1, $2);
      $tail =~ s/(\s+)(\d+\.\d)/' ' x (length($1) + length($2) - 3) . 'N.N'/ge;
      $head . $tail }gme;
    $text =~ s{^(row\t.*)$}{
      my @cells = split /\t/, $1, -1;
      for my $i (5 .. 9) { $cells[$i] =~ s/^\d+\.\d$/N.N/ if defined $cells[$i] }
      join "\t", @cells }gme;
  }
  # 6
  if ($flags->{survey}) {
    my (@out, $last);
    for my $line (split /(?<=\n)/, $text) {
      if ($line =~ /的回复：/ && defined $last && $line eq $last) { next }
      $last = $line;
      push @out, $line;
    }
    $text = join '', @out;
    $text =~ s{^(.*的回复：.*?)(<CR>)?\n}{$1 <one or more such lines>@{[ $2 // '' ]}\n}gm;
  }
  return $text;
}

my @scenes;
for my $net (qw(hosts path refusing deaf)) {
  next unless -d "$raw/$net";
  opendir my $d, "$raw/$net" or die;
  push @scenes, map { "$net/$_" } sort grep { !/^\./ } readdir $d;
}
for my $name (@scenes) {
  my $scene = "$raw/$name";
  my %meta;
  my @meta_lines = split /\n/, (slurp("$scene/meta") // '');
  for (@meta_lines) { $meta{$1} = $2 if /^([a-z_]+)=(.*)$/ }
  my $charset = $meta{charset} // 'UTF-8';
  my $flags = {trace => $meta{trace}, survey => $meta{survey}};
  (my $shown = $name) =~ s{/\d+-}{/};
  print "######## $shown\n";
  if (!defined $meta{command} && !defined $meta{window}) {
    print "(not played here: its locale could not be made)\n\n";
    next;
  }
  if (defined $meta{left_out}) {
    print "(not played: $meta{left_out})\n\n";
    next;
  }
  my $norm = sub { normalised($_[0], $scene, $raw, $flags) };
  for my $key (qw(locale command window)) {
    print "$key: ", $norm->("$meta{$key}\n") if defined $meta{$key};
  }
  print "exit status: ", slurp("$scene/status") // "none\n";
  for my $stream (qw(stdout stderr)) {
    next unless -e "$scene/$stream";
    print "--- standard ", ($stream eq 'stdout' ? 'output' : 'error'), "\n";
    print $norm->(visible(slurp("$scene/$stream"), $charset));
  }
  if (-d "$scene/window" && defined $meta{window}) {
    for my $file (qw(controls.txt memo1.txt info.txt boxes.txt state.txt trace-report.txt trace-table.txt trace-state.txt)) {
      next unless -e "$scene/window/$file";
      print "--- window $file\n";
      my $text = $norm->(visible(slurp("$scene/window/$file"), 'UTF-8'));
      $text = deliberate($text, \%meta, $name) if defined $meta{start_host};
      print $text;
    }
    my $status = slurp("$scene/status") // '';
    if ($status !~ /^0\n?$/) {
      print "--- window driver's output\n", $norm->(visible(slurp("$scene/window/driver-output") // '', 'UTF-8'));
    }
  }
  for my $folder (qw(logs save)) {
    opendir my $d, "$scene/$folder" or next;
    for my $file (sort grep { !/^\.\.?$/ } readdir $d) {
      next if -d "$scene/$folder/$file";
      my $label = $norm->(visible_name($file));
      $label = deliberate($label, \%meta, $name) if defined $meta{start_host};
      print "--- ", ($folder eq 'logs' ? 'run log ' : 'saved file '), "$label\n";
      print $norm->(visible(slurp("$scene/$folder/$file"), $charset));
    }
  }
  print "\n";
}

# The deliberate change: in the scene whose host text is edited during the
# run, the host part of a run log's name (file names, and the path the
# window reports) is set apart and told which host it is.
sub deliberate {
  my ($text, $meta, $name) = @_;
  for my $which (['start_host', 'the host the run started with'], ['edited_host', 'the host text when the log was written']) {
    my $host = $meta->{$which->[0]};
    while ($text =~ s{ping \Q$host\E日志}{ping <host of the run log's name>日志}) {
      print $expected "$name: a run log named after $which->[1] ($host)\n";
    }
  }
  return $text;
}
PERL

for side in before after; do
  perl "$work/transcript.pl" "$work/raw/$side" "$work/deliberate-$side.txt" >"$work/transcript-$side.txt" ||
    fail "cannot make the $side transcript"
done

echo
echo "before: $before_build ($before_cli)"
echo "after:  $after_build ($after_cli)"
echo "scenes: $(grep -c '^######## ' "$work/transcript-after.txt")"
status=0
not_played=$(grep -c '^(not played' "$work/transcript-after.txt" || true)
if [[ $not_played -gt 0 ]]; then
  echo "not played, on either build: $not_played scenes (see the transcript lines '(not played ...)'); the comparison is incomplete"
fi
echo
echo "== The deliberate change: a continuous run's log named after the host it started with"
sort -u "$work/deliberate-before.txt" | sed 's/^/before: /'
sort -u "$work/deliberate-after.txt" | sed 's/^/after:  /'
if [[ -n $window_left_out ]]; then
  echo "(not checked: the window was left out)"
elif [[ ! -s $work/deliberate-after.txt ]] || grep -q 'host text when' "$work/deliberate-after.txt"; then
  echo "after: the run log is NOT named after the host the run started with"
  status=1
elif cmp -s <(sort -u "$work/deliberate-before.txt") <(sort -u "$work/deliberate-after.txt"); then
  echo "(the before build names it the same way: this change is not between these two builds)"
else
  echo "(the expected change)"
fi
echo
echo "== Differences in the transcripts (before: -, after: +)"
if diff -u --label before --label after "$work/transcript-before.txt" "$work/transcript-after.txt" >"$work/differences.txt"; then
  echo "none"
else
  cat "$work/differences.txt"
  status=1
fi
[[ -z $window_left_out ]] || { echo; echo "The window was not compared: $window_left_out"; status=2; }
exit $status
