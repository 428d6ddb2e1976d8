#!/usr/bin/env bash
# The Docker engine and the base image that the agent browser's image is built on.
#
#   scripts/agent_browser.sh up [BUILD]   start dockerd when it is not running (as root only; prints
#                                         "dockerd started PID" when it started one), make the base image
#                                         debian:bookworm-slim when it is missing, and, given a build
#                                         folder, build the browser image vn-browser:3 through the
#                                         integration tests' image case when it is missing
#   scripts/agent_browser.sh down PID     stop the dockerd that `up` started (and only that one)
#
# Docker Hub is out of reach on these machines, so the base image is made here: debootstrap
# --variant=minbase bookworm from the Debian archive this machine already uses, imported with
# `docker import` under the tag the browser's Dockerfile names. The browser image's own `docker build`
# then runs unchanged: its `apt-get install` reaches the same archive. Everything made is kept in
# Docker's store between runs; a machine that has it skips the work. Safe to run again.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_tag="debian:bookworm-slim"
browser_tag="vn-browser:3"

say() { echo "agent_browser: $*" >&2; }

# The archive this machine installs from (the first deb.debian.org-style URI of its own sources).
debian_mirror() {
  local uri
  uri="$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
    grep -oE 'https?://[^ ]+' | head -n1 || true)"
  echo "${uri:-http://deb.debian.org/debian}"
}

engine_up() {
  if docker info >/dev/null 2>&1; then
    return 0
  fi
  if ! command -v dockerd >/dev/null 2>&1; then
    say "dockerd is not installed (Debian package docker.io; scripts/deps.sh installs it)"
    return 2
  fi
  if [[ $(id -u) -ne 0 ]]; then
    say "the Docker engine is not running and only root can start it here"
    return 2
  fi
  local log="${TMPDIR:-/tmp}/vendrel-dockerd.log"
  # Its own session, so that the test run's end does not take it down with the terminal's group.
  setsid dockerd >"$log" 2>&1 </dev/null &
  local pid=$!
  local deadline=$((SECONDS + 60))
  until docker info >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      say "dockerd exited at start; its log:"
      tail -n 20 "$log" >&2 || true
      return 2
    fi
    if ((SECONDS > deadline)); then
      say "dockerd did not answer within 60 s; stopping it"
      kill "$pid" 2>/dev/null || true
      return 2
    fi
    sleep 0.2
  done
  echo "dockerd started $pid"
}

base_image() {
  if docker image inspect "$base_tag" >/dev/null 2>&1; then
    return 0
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    say "debootstrap is not installed (scripts/deps.sh installs it)"
    return 2
  fi
  local dir mirror
  dir="$(mktemp -d "${TMPDIR:-/tmp}/vn-bookworm.XXXXXX")"
  mirror="$(debian_mirror)"
  say "making $base_tag with debootstrap from $mirror (once per machine)"
  if ! debootstrap --variant=minbase bookworm "$dir/root" "$mirror" >"$dir/debootstrap.log" 2>&1; then
    say "debootstrap failed; its log:"
    tail -n 20 "$dir/debootstrap.log" >&2 || true
    rm -rf "$dir"
    return 2
  fi
  # What a slim base leaves out: package lists and caches.
  rm -rf "$dir/root/var/lib/apt/lists/"* "$dir/root/var/cache/apt/"*.bin
  tar -C "$dir/root" -c . | docker import - "$base_tag" >/dev/null
  rm -rf "$dir"
}

browser_image() {
  local build="$1"
  if docker image inspect "$browser_tag" >/dev/null 2>&1; then
    return 0
  fi
  local tests="$build/vn_browser/vn_browser_integration_tests"
  if [[ ! -x "$tests" ]]; then
    say "no $tests yet: the first browser test builds $browser_tag"
    return 0
  fi
  say "building $browser_tag (once per machine)"
  "$tests" --gtest_filter='BrowserImage.*' >&2
}

case "${1:-}" in
  up)
    engine_up
    base_image
    if [[ -n "${2:-}" ]]; then
      browser_image "$2"
    fi
    ;;
  down)
    pid="${2:?down needs the pid that up printed}"
    if kill -0 "$pid" 2>/dev/null && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == dockerd ]]; then
      kill -TERM "$pid"
      deadline=$((SECONDS + 30))
      while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    fi
    ;;
  *)
    echo "usage: $0 up [BUILD] | down PID" >&2
    exit 64
    ;;
esac
