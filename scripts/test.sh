#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, e2e). Extra arguments go to ctest,
# e.g. `scripts/test.sh -L unit`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
# Paths in the compiler cache are taken relative to the checkout, so another clone reuses it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)"

cd "$build"
# Tests leave what a person may want to look at (screenshots) in the build folder.
export VN_BUILD_DIR="$build"
# GTK wants a display and a session bus; the keyring tests want the bus too.
runner=(dbus-run-session --)
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  runner=(xvfb-run -a -s "-screen 0 1920x1080x24" "${runner[@]}")
fi
exec "${runner[@]}" ctest --output-on-failure -j"$(nproc)" "$@"
