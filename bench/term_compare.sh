#!/usr/bin/env bash
# Times other terminals on the ingest benchmark's four streams, in the same run as the pane's own
# figures and the pty-alone baseline: `cat FILE` inside each terminal, best of 5, MiB/s of the
# file. X11 terminals run under Xvfb, foot under weston on that Xvfb. A terminal that is not
# installed is skipped; none is needed to build or test the project.
#
#   bench/term_compare.sh [BUILD_DIR]     (VN_TERM_BENCH_MIB sets the stream size, default 100)
set -euo pipefail

build=${1:-build}
bench="$build/bench/vn_bench_term_ingest"
[[ -x $bench ]] || { echo "no $bench: build the target vn_bench_term_ingest first" >&2; exit 1; }
mib=${VN_TERM_BENCH_MIB:-100}
runs=5

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

VN_TERM_BENCH_MIB=$mib "$bench" --write-workloads "$work/streams"
workloads=(ascii sgr unicode cells)

# Seconds of the fastest of $runs runs of the command.
best_of() {
  local best="" t0 t1 dt
  for ((k = 0; k < runs; k++)); do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || return 1
    t1=$(date +%s.%N)
    dt=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [[ -z $best ]] || awk -v d="$dt" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$dt; fi
  done
  echo "$best"
}

declare -A figure
measure() {  # name, then the command before the file name
  local name=$1 w s
  shift
  for w in "${workloads[@]}"; do
    if s=$(best_of timeout 600 "$@" "$work/streams/$w.txt"); then
      figure[$name/$w]=$(awk -v m="$mib" -v s="$s" 'BEGIN { printf "%.1f", m / s }')
    else
      figure[$name/$w]="failed"
    fi
  done
}

terminals=()
if command -v st >/dev/null || command -v alacritty >/dev/null || command -v foot >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  export DISPLAY=$display
  if command -v st >/dev/null; then
    measure st st -g 200x60 -e cat
    terminals+=(st)
  fi
  if command -v alacritty >/dev/null; then
    measure alacritty env LIBGL_ALWAYS_SOFTWARE=1 alacritty -o window.dimensions.columns=200 \
      -o window.dimensions.lines=60 -e cat
    terminals+=(alacritty)
  fi
  # foot speaks Wayland only: weston's X11 backend gives it a compositor (and a seat) on Xvfb.
  if command -v foot >/dev/null && command -v weston >/dev/null; then
    export XDG_RUNTIME_DIR=$work/run
    mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
    weston --backend=x11-backend.so --socket=wl-bench --width=1900 --height=1060 >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [[ -S $XDG_RUNTIME_DIR/wl-bench ]] && break; sleep 0.1; done
    sleep 1
    measure foot env WAYLAND_DISPLAY=wl-bench foot --window-size-chars=200x60 cat
    terminals+=(foot)
  fi
fi

# The pane and the pty-alone baseline, in this same run.
VN_TERM_BENCH_MIB=$mib "$bench" --benchmark_filter='BM_(PaneDirect|PaneViaPty|PtyAlone)/' \
  --benchmark_format=csv 2>/dev/null >"$work/pane.csv"
pane_figure() {  # benchmark name and workload: the best rate in MiB/s
  awk -F, -v n="\"$1/$2/" 'index($1, n) == 1 && $1 ~ /_max"$/ { printf "%.1f", $6 / 1048576 }' "$work/pane.csv"
}

printf '| workload | pane direct | pane via pty | pty alone |'
for t in "${terminals[@]}"; do printf ' %s |' "$t"; done
printf '\n|---|---|---|---|'
for t in "${terminals[@]}"; do printf -- '---|'; done
printf '\n'
for w in "${workloads[@]}"; do
  printf '| %s | %s | %s | %s |' "$w" "$(pane_figure BM_PaneDirect "$w")" "$(pane_figure BM_PaneViaPty "$w")" \
    "$(pane_figure BM_PtyAlone "$w")"
  for t in "${terminals[@]}"; do printf ' %s |' "${figure[$t/$w]}"; done
  printf '\n'
done
