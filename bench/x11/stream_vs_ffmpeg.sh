#!/usr/bin/env bash
# The whole host streaming a busy X desktop to 1, 3 and 10 receive-only WebRTC viewers, next to ffmpeg's x11grab +
# libx264 (ultrafast, zerolatency) on the same desktop, at 1920x1080 and 2560x1440: frames a
# second, CPU per frame, tdhost's capture-to-sent latency, and the cost of a still desktop.
# Needs root (a private network namespace for the WebRTC traffic) and a build (scripts/build).
#   bench/x11/stream_vs_ffmpeg.sh [SECONDS] [SIZES] [VIEWERS]   e.g. 10 1920x1080,2560x1440 1,3,10
# TDHOST_BEFORE=PATH runs that build of tdhost too, each case next to the current one.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export TD_SOURCE_DIR="$root" TD_BUILD_DIR="${TD_BUILD_DIR:-$root/build}"
export TDHOST="${TDHOST:-$TD_BUILD_DIR/bin/tdhost}"  # another build of tdhost to compare
[ -x "$TDHOST" ] || { echo "build first: scripts/build" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: scripts/setup installs it" >&2; exit 1; }
exec bash "$root/tests/e2e/netns.sh" node "$root/bench/x11/stream_vs_ffmpeg.mjs" "$@"
