#!/usr/bin/env bash
# Builds the workbench and starts it (under a virtual display when there is none).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
# Paths in the compiler cache are taken relative to the checkout, so another clone reuses it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target vendrel

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$build/vendrel/vendrel" "$@"
fi
exec "$build/vendrel/vendrel" "$@"
