#!/usr/bin/env bash
# Which x264 settings a screen stream can afford: CPU and bits per frame of the settings the
# negotiated H.264 profile allows, next to ffmpeg's ultrafast preset, on the same recorded busy
# desktop (Xvfb and x11_desktop_animator), in one run.
#
# A few seconds of the desktop are recorded once as raw I420; each variant then encodes that file
# with libx264 (through ffmpeg) at one fixed quantiser, so that the pictures come out at the same
# quality and only the cost and the size differ; the CPU time is the encoding process's (wait4),
# the lowest of three runs.
#
#   bench/encoder/x264_settings.sh [WxH] [SECONDS] [QP]      e.g. 1920x1080 3 26
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${TD_BUILD_DIR:-$root/build}"
size="${1:-1920x1080}"
seconds="${2:-3}"
qp="${3:-26}"
animator="$build/bin/x11_desktop_animator"
[ -x "$animator" ] || { echo "build first: cmake --build build --target x11_desktop_animator" >&2; exit 1; }
work="$(mktemp -d)"
xvfb_pid=""
anim_pid=""
cleanup() {
  [ -n "$anim_pid" ] && kill "$anim_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 5 -noreset -nolisten tcp -screen 0 "${size}x24" 5>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
DISPLAY="$display" "$animator" < <(sleep $((seconds + 30))) > "$work/animator.log" &
anim_pid=$!
for _ in $(seq 50); do grep -q '^animating' "$work/animator.log" 2>/dev/null && break; sleep 0.1; done
sleep 1
ffmpeg -hide_banner -nostdin -loglevel error -f x11grab -framerate 60 -video_size "$size" -i "$display" \
  -t "$seconds" -pix_fmt yuv420p -f rawvideo "$work/clip.yuv"
frames=$(( $(stat -c %s "$work/clip.yuv") / ( ${size%x*} * ${size#*x} * 3 / 2 ) ))
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $size, $frames frames of a busy desktop, qp $qp"
printf '%-44s %10s %12s %10s\n' "x264 settings" "cpu ms/f" "kbit/frame" "ratio cpu"

base_cpu=""
run() {
  local label="$1" params="$2"
  local cpu best=""
  for _ in 1 2 3; do  # the lowest of three runs: the machine is shared
  /usr/bin/time -f '%U %S' -o "$work/time" ffmpeg -hide_banner -nostdin -loglevel error \
    -f rawvideo -pix_fmt yuv420p -video_size "$size" -framerate 60 -i "$work/clip.yuv" \
    -c:v libx264 -preset ultrafast -tune zerolatency -qp "$qp" ${params:+-x264-params "$params"} \
    -y -f h264 "$work/out.264"
  cpu=$(awk '{printf "%.2f", ($1+$2)*1000}' "$work/time")
  if [ -z "$best" ] || awk -v a="$cpu" -v b="$best" 'BEGIN{exit !(a<b)}'; then best="$cpu"; fi
  done
  cpu="$best"
  local bytes
  bytes=$(stat -c %s "$work/out.264")
  local per=$(awk -v c="$cpu" -v f="$frames" 'BEGIN{printf "%.2f", c/f}')
  local kbit=$(awk -v b="$bytes" -v f="$frames" 'BEGIN{printf "%.1f", b*8/1000/f}')
  [ -z "$base_cpu" ] && base_cpu="$per"
  printf '%-44s %10s %12s %10s\n' "$label" "$per" "$kbit" "$(awk -v a="$per" -v b="$base_cpu" 'BEGIN{printf "%.2f", a/b}')"
}

run "ffmpeg ultrafast (CAVLC, 4x4), x264's threads" ""
run "CAVLC, 4x4, 1 thread" "threads=1"
run "CAVLC, 4x4, 2 sliced threads" "threads=2:sliced-threads=1"
run "CABAC, 4x4, x264's threads" "cabac=1"
run "CABAC, 8x8 transform, x264's threads" "cabac=1:8x8dct=1"
run "CABAC, 8x8 transform, 2 sliced threads" "cabac=1:8x8dct=1:threads=2:sliced-threads=1"
run "CAVLC, 8x8 transform, x264's threads" "8x8dct=1"
