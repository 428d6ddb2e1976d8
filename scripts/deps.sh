#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the workbench need, and the
# npm packages the tests use (into tests/node, from its lock file). Safe to run again:
# what is already there is skipped.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git
  # the linker the build uses where it is installed (much faster than GNU ld on the test executables)
  mold
  # libraries
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libssl-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libvterm-dev libboost-dev libsecret-1-dev
  libgtk-4-dev libwebkitgtk-6.0-dev librsvg2-dev webp-pixbuf-loader
  # archive headers read before a downloaded engine is unpacked
  libarchive-dev
  # fonts
  fonts-jetbrains-mono fonts-font-awesome fonts-noto-color-emoji fonts-dejavu-core
  # the step glyph U+23BF of engine runs, which no font above has
  fonts-symbola
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz build (README, "Fuzzing"), of which the test run compiles one target
  clang-16 libclang-rt-16-dev
  # programs the workbench and its tests run
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools zsh curl libnotify-bin xdg-utils imagemagick sqlite3
  dunst xdotool xclip
  # the editor pane's editors: micro first, nano where micro is missing (the tests use both)
  micro nano
  # the agent browser: the Docker engine, and debootstrap for the base image its image is built on
  # (scripts/agent_browser.sh)
  docker.io debootstrap
)

# Node.js may come from another source that bundles npm; only ask Debian when it is missing.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages for the tests, pinned by the lock file, never global.
node_dir="$root/tests/node"
if [[ -f "$node_dir/package.json" ]]; then
  stamp="$node_dir/node_modules/.deps-stamp"
  want="$(sha256sum "$node_dir/package-lock.json" 2>/dev/null | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
fi
