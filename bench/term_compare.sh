#!/usr/bin/env bash
# Times other terminals on the ingest benchmark's four streams, in the same run as the pane's own
# figures and the pty-alone baseline: `cat FILE` inside each terminal, 5 rounds, MiB/s of the
# file. X11 terminals run under Xvfb, foot under weston on that Xvfb. A terminal that is not
# installed is skipped; none is needed to build or test the project.
#
# Every figure is given with all its rounds: the median, the spread (lowest to highest), the worst
# round (the slowest rate, the longest gap, the slowest frame) and each round's value in the order
# they ran. A figure taken from one round alone says nothing of the others.
#
# The real window: the workbench's session shell on the same X server runs `cat FILE` until the
# frame that shows the prompt again (vn_bench_term_window), run by run between the other
# terminals' runs. Reported over the 5 rounds: the rates, the per-run ratios to each other terminal,
# the longest gap between two frames, the frames that took over 16 ms, and the first frame after
# the idle pause before each command. Every terminal's times
# are less its time for an empty file in the same run: the other terminals' start and exit, the
# workbench's command typed, cat started and the prompt drawn after it.
#
# Not all of a run's work is on the cores it is pinned to: the kernel moves cat's output into the
# pty's line discipline on unbound kernel workers, which run on whichever CPU is idle, mostly
# other cores (about 1 s of CPU per 100 MiB of the ascii stream). Load there slows every
# terminal's runs, the workbench's and the others' alike: compare runs interleaved, by their
# per-run ratios.
#
# The yardstick runs as the workbench does, so that only the terminals differ:
# - the same grid and cell: `vn_bench_term_window grid` gives the session shell's columns, rows and
#   cell in pixels, and the other terminals get the same columns and rows, the pane's font
#   (JetBrains Mono) at the same pixel size, and (foot) the same line height, so both draw the
#   same pixels for the same output;
# - the same history: foot keeps the pane's 10,000 lines of scrollback rather than its own 1,000,
#   so that both keep every line that scrolls off, as many of them;
# - the same kind of drawing: the workbench draws with cairo into images in shared memory on the
#   CPU (GSK_RENDERER=cairo), so weston, which foot needs, composites with pixman on the CPU too
#   (--use-pixman), never with its GL renderer, which here is software OpenGL on the same cores;
# - drawing all the time: weston left to itself stops compositing after 300 s without input, and
#   foot then stops drawing (a long run would favour it); --idle-time=0 keeps it compositing.
#
# Key to program: the workbench's session shell and foot on the same X server, each running
# bench/term_keys.py's reader; VN_TERM_BENCH_KEYS presses (default 200) through XTest, one at a
# time, median and 90th percentile of the time until the reader has the byte.
#
#   bench/term_compare.sh [BUILD_DIR]     (VN_TERM_BENCH_MIB sets the stream size, default 100)
#
# VN_TERM_BENCH_TERMINALS limits the other terminals to those named (say "foot"),
# VN_TERM_BENCH_KEYS=0 leaves out the key-to-program runs: a shorter run, and
# VN_TERM_BENCH_KEYS_ONLY=1 runs those alone (no streams, no pane benchmark; only
# vn_bench_term_window is needed).
set -euo pipefail

build=${1:-build}
bench="$build/bench/vn_bench_term_ingest"
window_bench="$build/bench/vn_bench_term_window"
keys_only=${VN_TERM_BENCH_KEYS_ONLY:-0}
if ((keys_only)); then
  [[ -x $window_bench ]] || { echo "no $window_bench: build the target vn_bench_term_window first" >&2; exit 1; }
else
  [[ -x $bench ]] || { echo "no $bench: build the target vn_bench_term_ingest first" >&2; exit 1; }
fi
mib=${VN_TERM_BENCH_MIB:-100}
runs=5
((keys_only)) && runs=0

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ((!keys_only)); then
  VN_TERM_BENCH_MIB=$mib "$bench" --write-workloads "$work/streams"
  : >"$work/streams/empty.txt"
fi
workloads=(ascii sgr unicode cells)

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }

# Per-run seconds of each terminal and workload: "$name/$w" -> one word a run, "x" for a run that
# failed (the other runs still count).
declare -A secs
record() { secs[$1]="${secs[$1]:-} $2"; }

# Seconds of one run of the command on a file, or "x".
time_one() {
  local t0 t1
  t0=$(now)
  if timeout 600 "$@" >/dev/null 2>&1; then
    t1=$(now)
    sub "$t1" "$t0"
  else
    echo x
  fi
}

# One run of a terminal on every workload, less its time for an empty file.
run_terminal() {  # name, then the command before the file name
  local name=$1 w base t
  shift
  base=$(time_one "$@" "$work/streams/empty.txt")
  [[ $base == x ]] && base=0
  for w in "${workloads[@]}"; do
    t=$(time_one "$@" "$work/streams/$w.txt")
    if [[ $t == x ]]; then record "$name/$w" x; else record "$name/$w" "$(sub "$t" "$base")"; fi
  done
}

declare -A key_result
# One run of the workbench on every workload, each less its time for an empty file in the same
# run (as the other terminals' are less theirs): what a command costs whatever its output (the
# keys typed, the shell starting cat, the prompt drawn after it) is not the stream's.
window_run() { grep -E "^run $work/streams/$1.txt [0-9]+ [0-9.]+ " "$work/window.out" || true; }
run_window() {
  local files=("$work/streams/empty.txt") w line base
  for w in "${workloads[@]}"; do files+=("$work/streams/$w.txt"); done
  VN_BENCH_DISPLAY=$DISPLAY "$window_bench" 1 "${files[@]}" >"$work/window.out" 2>>"$work/window.err" || true
  line=$(window_run empty)
  base=0
  [[ -n $line ]] && read -r _ _ _ base _ <<<"$line"
  for w in "${workloads[@]}"; do
    line=$(window_run "$w")
    if [[ -z $line ]]; then
      record "workbench/$w" x
      continue
    fi
    read -r _ _ _ s f g o <<<"$line"
    record "workbench/$w" "$(sub "$s" "$base")"
    record "frames/$w" "$f"
    record "over/$w" "$o"
    record "gap/$w" "$g"
  done
}

# One figure over all its rounds: "median M (LOW to HIGH), worst W; rounds: A B C" with the rounds
# in the order they ran ("x" a failed one). `better` says which end is good: "high" for rates and
# ratios (the worst round is the lowest), "low" for times (the worst is the highest).
rounds() {  # better, then each round's value
  local better=$1
  shift
  printf '%s\n' "$@" | awk -v better="$better" '
    NF == 0 { next }
    { order = order (order == "" ? "" : " ") $1 }
    $1 == "x" { failed++; next }
    { v[++n] = $1 + 0 }
    END {
      if (n == 0) { printf "failed (rounds: %s)", order; exit }
      for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "median %.2f (%.2f to %.2f), worst %.2f; rounds: %s", med, v[1], v[n], (better == "high" ? v[1] : v[n]), order
      if (failed) printf " (%d failed)", failed
    }'
}

rates() {  # each run's MiB/s of "$name/$w", "x" for a failed run
  local t
  for t in ${secs[$1]:-}; do
    if [[ $t == x ]] || awk -v t="$t" 'BEGIN { exit !(t <= 0) }'; then
      echo x
    else
      awk -v m="$mib" -v t="$t" 'BEGIN { printf "%.1f\n", m / t }'
    fi
  done
}

ratios() {  # each run's other terminal's seconds / the workbench's ("x" where either failed)
  paste <(tr ' ' '\n' <<<"${secs[workbench/$2]:-}" | sed '/^$/d') <(tr ' ' '\n' <<<"${secs[$1/$2]:-}" | sed '/^$/d') |
    awk '{ if ($1 != "x" && $2 != "x" && $1 > 0 && $2 > 0) printf "%.3f\n", $2 / $1; else print "x" }'
}

# The first frame after the idle pause before each command, each round: "MS_DRAWING PAGE_FAULTS".
first_frames() {  # workload
  [[ -s $work/window.err ]] || return 0
  grep -F "first frames $work/streams/$1.txt " "$work/window.err" | sed -E 's/.*\)\): *//' |
    awk '{ split($1, a, /[\/(,]/); sub(/pf$/, "", a[4]); print a[2], a[4] }'
}

st=""
if command -v st >/dev/null; then st=st; elif command -v stterm >/dev/null; then st=stterm; fi
terminals=()
window=0
[[ -x $window_bench ]] && window=1
if [[ -n $st ]] || command -v alacritty >/dev/null || command -v foot >/dev/null || ((window)); then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  export DISPLAY=$display
  # The pane's grid and cell (see the top), else the window's default pane of 107 by 36.
  cols=107 rows=36 cell_w=7.8 line_h=20.4
  if ((window)); then
    read -r _ cols rows cell_w line_h < <(VN_BENCH_DISPLAY=$DISPLAY "$window_bench" grid 2>>"$work/window.err" |
      grep '^grid ' || echo "grid $cols $rows $cell_w $line_h")
  fi
  font_px=13
  echo "grid: ${cols}x${rows} cells of ${cell_w}x${line_h} px, JetBrains Mono at ${font_px} px" >&2
  only=${VN_TERM_BENCH_TERMINALS:-st alacritty foot}
  wanted() { [[ " $only " == *" $1 "* ]]; }
  [[ -n $st ]] && wanted st && terminals+=(st)
  command -v alacritty >/dev/null && wanted alacritty && terminals+=(alacritty)
  # foot speaks Wayland only: weston's X11 backend gives it a compositor (and a seat) on Xvfb.
  if command -v foot >/dev/null && command -v weston >/dev/null && wanted foot; then
    export XDG_RUNTIME_DIR=$work/run
    mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
    # foot takes a line height in whole pixels only (it refuses "20.59px" and falls back to the
    # font's own, a smaller window): the pane's, rounded.
    foot_line_h=$(awk -v h="$line_h" 'BEGIN { printf "%d", h + 0.5 }')
    printf '[main]\nfont=JetBrains Mono:pixelsize=%s\nline-height=%spx\n[scrollback]\nlines=10000\n' \
      "$font_px" "$foot_line_h" >"$work/foot.ini"
    weston --backend=x11-backend.so --use-pixman --idle-time=0 --socket=wl-bench --width=1900 --height=1060 \
      >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [[ -S $XDG_RUNTIME_DIR/wl-bench ]] && break; sleep 0.1; done
    sleep 1
    terminals+=(foot)
  fi
  for ((k = 0; k < runs; k++)); do
    ((window)) && run_window
    for t in "${terminals[@]}"; do
      case $t in
        st) run_terminal st "$st" -f "JetBrains Mono:pixelsize=$font_px" -g "${cols}x${rows}" -e cat ;;
        alacritty) run_terminal alacritty env LIBGL_ALWAYS_SOFTWARE=1 alacritty -o window.dimensions.columns="$cols" \
          -o window.dimensions.lines="$rows" -e cat ;;
        foot) run_terminal foot env WAYLAND_DISPLAY=wl-bench foot -c "$work/foot.ini" \
          --window-size-chars="${cols}x${rows}" cat ;;
      esac
    done
  done
  # Key to program: key presses through XTest until the program in the terminal reads the byte,
  # the workbench's session shell and foot (under weston: a click gives it the keyboard).
  keys=${VN_TERM_BENCH_KEYS:-200}
  # Absolute: the session shell runs it from its own folder.
  key_script=$(cd "$(dirname "$0")" && pwd)/term_keys.py
  if ((keys > 0)) && command -v python3 >/dev/null && command -v xdotool >/dev/null; then
    if ((window)); then
      key_result[workbench]=$(VN_BENCH_DISPLAY=$DISPLAY "$window_bench" keys "$keys" "$key_script" 2>>"$work/keys.err" |
        grep '^keys ' || true)
    fi
    if [[ " ${terminals[*]} " == *" foot "* ]]; then
      mkfifo "$work/keys.fifo"
      WAYLAND_DISPLAY=wl-bench foot -c "$work/foot.ini" --window-size-chars="${cols}x${rows}" \
        python3 "$key_script" reader "$work/keys.fifo" \
        >/dev/null 2>&1 &
      foot_pid=$!
      win=$(xdotool search --sync --class weston 2>/dev/null | head -1)
      key_result[foot]=$(python3 "$key_script" send "$win" "$work/keys.fifo" "$keys" --click 2>>"$work/keys.err" |
        grep '^keys ' || true)
      kill "$foot_pid" 2>/dev/null || true
      wait "$foot_pid" 2>/dev/null || true
    fi
  fi
fi

print_keys() {
  if [[ -n ${key_result[*]+set} ]]; then
    printf '\nKey to program (ms, %s presses through XTest, one at a time; every press counts):\n\n' "${keys}"
    printf '| terminal | presses | median | p90 | fastest to slowest (worst) |\n|---|---|---|---|---|\n'
    for t in workbench foot; do
      read -r _ n med p90 low high <<<"${key_result[$t]:-keys - failed - - -}"
      [[ -n ${key_result[$t]+x} ]] && printf '| %s | %s | %s | %s | %s to %s |\n' "$t" "$n" "$med" "$p90" "${low:--}" "${high:--}"
    done
    [[ -s $work/keys.err ]] && tail -5 "$work/keys.err" >&2 || true
  fi
}
((keys_only)) && { print_keys; exit 0; }

# The pane and the pty-alone baseline, in this same run.
VN_TERM_BENCH_MIB=$mib "$bench" --benchmark_filter='BM_(PaneDirect|PaneViaPty|PtyAlone)/' \
  --benchmark_format=csv 2>/dev/null >"$work/pane.csv"
pane_figure() {  # benchmark name and workload: the median rate in MiB/s and its spread over the repetitions
  awk -F, -v n="\"$1/$2/" '
    index($1, n) == 1 && $1 ~ /_median"$/ { med = $6 / 1048576 }
    index($1, n) == 1 && $1 ~ /_min"$/ { low = $6 / 1048576 }
    index($1, n) == 1 && $1 ~ /_max"$/ { high = $6 / 1048576 }
    END { if (med == "") print "-"; else printf "%.1f (%.1f to %.1f)", med, low, high }' "$work/pane.csv"
}
median_rate() {  # "$name/$w": the median of its runs' rates, with their spread
  rates "$1" | awk '$1 != "x" { v[++n] = $1 + 0 }
    END {
      if (n == 0) { printf "failed"; exit }
      for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      printf "%.1f (%.1f to %.1f)", (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n]
    }'
}

printf 'MiB/s, the median of the rounds (lowest to highest); the real window'"'"'s rounds one by one below.\n\n'
printf '| workload | pane direct | pane via pty | pty alone |'
for t in "${terminals[@]}"; do printf ' %s |' "$t"; done
printf '\n|---|---|---|---|'
for t in "${terminals[@]}"; do printf -- '---|'; done
printf '\n'
for w in "${workloads[@]}"; do
  printf '| %s | %s | %s | %s |' "$w" "$(pane_figure BM_PaneDirect "$w")" "$(pane_figure BM_PaneViaPty "$w")" \
    "$(pane_figure BM_PtyAlone "$w")"
  for t in "${terminals[@]}"; do printf ' %s |' "$(median_rate "$t/$w")"; done
  printf '\n'
done

if ((window)); then
  printf '\nThe real window, %d rounds, the workbench and the other terminals run by run:\n\n' "$runs"
  for w in "${workloads[@]}"; do
    printf '%s\n' "$w"
    # shellcheck disable=SC2046  # one word a round
    printf '  workbench MiB/s: %s\n' "$(rounds high $(rates "workbench/$w"))"
    for t in "${terminals[@]}"; do
      # shellcheck disable=SC2046
      printf '  %s MiB/s: %s\n' "$t" "$(rounds high $(rates "$t/$w"))"
      # shellcheck disable=SC2046
      printf '  ratio to %s (its seconds / the workbench'"'"'s): %s\n' "$t" "$(rounds high $(ratios "$t" "$w"))"
    done
    # shellcheck disable=SC2086
    printf '  longest gap between frames, ms: %s\n' "$(rounds low ${secs[gap/$w]:-})"
    printf '  frames over 16 ms: %s of %s frames; rounds: %s\n' \
      "$(tr ' ' '\n' <<<"${secs[over/$w]:-}" | awk '{ s += $1 } END { print s + 0 }')" \
      "$(tr ' ' '\n' <<<"${secs[frames/$w]:-}" | awk '{ s += $1 } END { print s + 0 }')" "${secs[over/$w]:- none}"
    first=$(first_frames "$w")
    if [[ -n $first ]]; then
      # shellcheck disable=SC2046
      printf '  first frame after the idle pause, ms drawing: %s\n' "$(rounds low $(cut -d' ' -f1 <<<"$first"))"
      printf '    over 16 ms: %s of %s; page faults, rounds: %s\n' \
        "$(awk '$1 > 16 { n++ } END { print n + 0 }' <<<"$first")" "$(grep -c . <<<"$first")" \
        "$(cut -d' ' -f2 <<<"$first" | tr '\n' ' ' | sed 's/ $//')"
    fi
  done
  # Every run's longest gap, slow frames and first frames, as the window benchmark wrote them.
  [[ -s $work/window.err ]] && grep -E '^(longest gap|slow frames|first frames)' "$work/window.err" >&2 || true
fi

print_keys
