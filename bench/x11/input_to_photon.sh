#!/usr/bin/env bash
# Input-to-photon latency of typing into xterm on a 1920x1080 Xvfb desktop through tdhost and a
# headless Chromium viewer, on a still and on a busy desktop (see input_to_photon.mjs).
# Needs root (a private network namespace for the WebRTC traffic) and a build (scripts/build).
#   bench/x11/input_to_photon.sh [KEYS_PER_PHASE]       TDHOST=other/tdhost to measure another build
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export TD_SOURCE_DIR="$root" TD_BUILD_DIR="${TD_BUILD_DIR:-$root/build}"
export TDHOST="${TDHOST:-$TD_BUILD_DIR/bin/tdhost}"
[ -x "$TDHOST" ] || { echo "build first: scripts/build" >&2; exit 1; }
exec bash "$root/tests/e2e/netns.sh" node "$root/bench/x11/input_to_photon.mjs" "$@"
