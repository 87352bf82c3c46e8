#!/usr/bin/env bash
# Screen capture on an Xvfb desktop with changing content (scrolling text and a window moving at
# 60 Hz), side by side with ffmpeg's x11grab on the same desktop:
#   tdhost capture   XShm → libyuv I420 at up to 60 fps (the host's ScreenCapturer), idle and busy
#   ffmpeg raw       x11grab at 60 fps, no encoding
#   ffmpeg x264      x11grab at 60 fps, libx264 ultrafast/zerolatency
# and what following the pointer for the viewers costs (cursor shape poll and position), with the
# pointer still and moved 500 times a second.
# Usage: bench/x11/capture_vs_ffmpeg.sh [SECONDS]   (after scripts/build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bench="$root/build/bin/x11_capture_bench"
seconds="${1:-10}"
[ -x "$bench" ] || { echo "build first: scripts/build" >&2; exit 1; }

xvfb_pid=""
animator_pid=""
cleanup() {
  [ -n "$animator_pid" ] && kill "$animator_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# ffmpeg's CPU (user + system, ms) per frame and its frame rate.
run_ffmpeg() {  # size display codec-args...
  local size="$1" display="$2"; shift 2
  local log; log="$(mktemp)"
  "$bench" animate $((seconds + 3)) & animator_pid=$!
  sleep 0.5
  local t0 t1 cpu
  t0=$(date +%s.%N)
  cpu=$( (ffmpeg -hide_banner -nostdin -loglevel info -f x11grab -framerate 60 -video_size "$size" -i "$display" \
            -t "$seconds" "$@" -f null - 2>"$log"; times) | tail -1 | \
         awk '{ split($1,u,"m"); split($2,s,"m"); print (u[1]*60 + u[2] + s[1]*60 + s[2]) * 1000 }' )
  t1=$(date +%s.%N)
  wait "$animator_pid" 2>/dev/null || true; animator_pid=""
  local frames
  frames=$(tr '\r' '\n' <"$log" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*' || echo 0)
  rm -f "$log"
  awk -v f="$frames" -v c="$cpu" -v s="$seconds" 'BEGIN { printf "fps=%.1f cpu_ms_per_s=%.1f cpu_ms_per_frame=%.2f\n", f/s, c/s, (f ? c/f : 0) }'
}

for size in 1920x1080 2560x1440; do
  fifo="$(mktemp -u)"; mkfifo "$fifo"
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "${size}x24" 3>"$fifo" >/dev/null 2>&1 & xvfb_pid=$!
  read -r number <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$number"
  echo "== $size on $DISPLAY"
  printf '%-22s %s\n' "tdhost capture, still" "$("$bench" idle 5)"
  printf '%-22s %s\n' "tdhost capture, busy" "$("$bench" run "$seconds")"
  printf '%-22s %s\n' "pointer still" "$("$bench" pointer still 5)"
  printf '%-22s %s\n' "pointer moving 500/s" "$("$bench" pointer moving 5)"
  printf '%-22s %s\n' "ffmpeg x11grab raw" "$(run_ffmpeg "$size" "$DISPLAY" -c:v rawvideo)"
  printf '%-22s %s\n' "ffmpeg x11grab x264" "$(run_ffmpeg "$size" "$DISPLAY" -c:v libx264 -preset ultrafast -tune zerolatency)"
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
