#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, e2e). Extra arguments go to ctest,
# e.g. `scripts/test.sh -L unit`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
# Paths in the compiler cache are taken relative to the checkout, so another clone reuses it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

# How long each step took, printed at the end (and when a step fails).
t0=$SECONDS
dockerd_pid=""
finish() {
  echo "test.sh: deps ${t_deps:-?} s, configure ${t_configure:-?} s, build ${t_build:-?} s," \
    "fuzz build ${t_fuzz:-?} s, browser engine and image ${t_engine:-?} s, tests ${t_tests:-?} s"
  # Only a Docker engine this run started is stopped.
  if [[ -n "$dockerd_pid" ]]; then "$root/scripts/agent_browser.sh" down "$dockerd_pid" || true; fi
}
trap finish EXIT

"$root/scripts/deps.sh"
t_deps=$((SECONDS - t0))
cmake -S "$root" -B "$build" -G Ninja >/dev/null
t_configure=$((SECONDS - t0 - t_deps))
cmake --build "$build" -j"$(nproc)"
t_build=$((SECONDS - t0 - t_deps - t_configure))

# The fuzz build (README, "Fuzzing": clang 16, every library with ASan and UBSan) must keep
# compiling: one target, whose libraries hold the terminal's compile-time tables, is built in a
# folder of its own with the README's command and run once over its saved inputs. About 100 s on
# 2 cores with a cold compiler cache, seconds with a warm one.
t2=$SECONDS
fuzz_build="${VN_FUZZ_BUILD:-$root/build-fuzz}"
cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  -DVN_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j"$(nproc)" --target term_parser_fuzzer
"$fuzz_build/fuzz/term_parser_fuzzer" -runs=0 "$root/fuzz/regressions/term_parser" 2>&1 | tail -n 1
t_fuzz=$((SECONDS - t2))

# The agent browser's tests want the Docker engine, the base image and the browser image (built
# once per machine; kept in Docker's store). Without them those tests skip, and CI fails below.
engine_status=0
engine_out="$("$root/scripts/agent_browser.sh" up "$build")" || engine_status=$?
if [[ "$engine_out" =~ dockerd\ started\ ([0-9]+) ]]; then dockerd_pid="${BASH_REMATCH[1]}"; fi
if ((engine_status)); then echo "test.sh: no Docker engine for the agent browser: its tests skip"; fi
t_engine=$((SECONDS - t0 - t_deps - t_configure - t_build - t_fuzz))

cd "$build"
# Tests leave what a person may want to look at (screenshots) in the build folder.
export VN_BUILD_DIR="$build"
# GTK wants a display and a session bus; the keyring tests want the bus too.
runner=(dbus-run-session --)
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  runner=(xvfb-run -a -s "-screen 0 1920x1080x24" "${runner[@]}")
fi
t1=$SECONDS
status=0
log="$build/Testing/test-sh.log"
mkdir -p "$(dirname "$log")"
# Twice as many tests as cores: most of a test's time is spent waiting on the processes, sockets
# and windows it drives, and on 2 cores the suite ran in 267 s at -j4 against 315 s at -j2.
"${runner[@]}" ctest --output-on-failure -j"$((2 * $(nproc)))" "$@" 2>&1 | tee "$log" || status=$?
t_tests=$((SECONDS - t1))
# In CI the agent browser's tests must run against the real engine.
if [[ -n "${CI:-}" && ! "$CI" =~ ^(0|false|FALSE|False)$ ]] && ((engine_status)); then
  echo "test.sh: CI without the Docker engine: the agent browser's tests did not run"
  status=1
fi
# In CI an end-to-end test that skipped (its peers missing) fails the run: it proved nothing.
if [[ -n "${CI:-}" && ! "$CI" =~ ^(0|false|FALSE|False)$ ]] && grep -qE '_e2e \(Skipped\)' "$log"; then
  echo "test.sh: end-to-end tests skipped in CI:"
  grep -E '_e2e \(Skipped\)' "$log"
  status=1
fi
exit $status
