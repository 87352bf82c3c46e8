#!/usr/bin/env bash
# Builds and runs the encoder benchmark: the host's BGRA -> libyuv -> x264 path against ffmpeg's
# libx264 with the same settings on the same pictures, at 1920x1080 and 2560x1440.
# Extra arguments go to encoder_bench (--frames N, --fps N, --kbps N, --sizes WxH,...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "${TD_BUILD_JOBS:-2}" --target encoder_bench >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
exec build/bin/encoder_bench "$@"
