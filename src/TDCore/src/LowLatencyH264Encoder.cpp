#include "TDCore/LowLatencyH264Encoder.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
#include <x264.h>
}

#include "TDCore/Clock.h"

namespace td {

struct LowLatencyH264Encoder::Params {
  x264_param_t x264;
};

namespace {

// The system log of this platform: standard error, one write per line, prefixed with the date,
// time, program and process/thread ids.
void systemLog(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char line[640];
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d tdhost[%d:%ld] %s\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, int(tv.tv_usec / 1000), int(getpid()), long(syscall(SYS_gettid)), message);
  if (n <= 0) return;
  size_t len = std::min(size_t(n), sizeof line - 1);
  const char* p = line;
  while (len > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    len -= size_t(w);
  }
}

bool debugEnabled() { return std::getenv("TD_DEBUG") != nullptr; }

}  // namespace

LowLatencyH264Encoder::LowLatencyH264Encoder(rtc::VideoCodecInfo codecInfo)
    : codecInfo_(std::move(codecInfo)), output_(rtc::EncodedBufferPool::create(4)) {}

LowLatencyH264Encoder::~LowLatencyH264Encoder() { release(); }

bool LowLatencyH264Encoder::baselineProfile() const {
  auto it = codecInfo_.parameters.find("profile-level-id");
  std::string id = it == codecInfo_.parameters.end() ? std::string() : it->second;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return id.rfind("42", 0) == 0;
}

void LowLatencyH264Encoder::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

int LowLatencyH264Encoder::startEncode(const rtc::VideoEncoderSettings& settings, int) {
  width_ = settings.width;
  height_ = settings.height;
  bitrateBps_ = int64_t(std::max<uint32_t>(settings.startBitrateKbps, 100)) * 1000;
  frameRate_ = int(std::max<uint32_t>(settings.maxFramerate, 1));
  return createSession() ? 0 : -1;
}

void LowLatencyH264Encoder::destroySessionLocked() {
  if (session_) {
    x264_encoder_close(session_);
    session_ = nullptr;
  }
}

bool LowLatencyH264Encoder::createSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  destroySessionLocked();
  // 4:2:0 needs even dimensions: an odd last column or row is left out.
  const int w = int(int64_t(width_) * scalePercent_ / 100) & ~1, h = int(int64_t(height_) * scalePercent_ / 100) & ~1;
  if (width_ <= 0 || height_ <= 0 || w < 2 || h < 2) return false;

  auto params = std::make_unique<Params>();
  x264_param_t& p = params->x264;
  // Fastest analysis, no B-frames, no lookahead, no frame threads: one output per input.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_ERROR;
  // One thread, one slice: on this screen content a single thread costs about 15 % less CPU per
  // frame than x264's sliced threads (no hand-over between them) and gives about 8 % fewer bits at
  // the same quantiser (bench/encoder/x264_settings.sh); a 1440p frame still encodes well within a
  // 60 fps frame time, and the other core is left to capture and packetise the next frame.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_csp = X264_CSP_I420;
  p.i_width = w;
  p.i_height = h;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  // Key frames at the start and on request only.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  // Constant frame rate input: x264's variable-rate mode holds every frame back until the next
  // one arrives. The rate is the expected one; later changes are folded into the bit rate.
  p.i_fps_num = uint32_t(frameRate_);
  p.i_fps_den = 1;
  p.b_vfr_input = 0;
  sessionFrameRate_ = frameRate_;
  p.rc.i_rc_method = X264_RC_ABR;
  applyRates(p);
  // Annex B with SPS and PPS in front of every key frame.
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  const char* profile = "baseline";
  if (!baselineProfile()) {
    // High profile tools (CABAC: about 12 % fewer bits for about the same CPU; the 8x8 transform,
    // which makes the stream high profile), still without B-frames.
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
    profile = "high";
  }
  if (x264_param_apply_profile(&p, profile) < 0) return false;

  session_ = x264_encoder_open(&p);
  if (!session_) return false;
  params_ = std::move(params);
  encodedWidth_ = w;
  encodedHeight_ = h;
  lastPts_ = -1;
  // x264 in zero-latency mode emits every frame before x264_encoder_encode returns.
  lowLatency_ = true;
  return true;
}

int LowLatencyH264Encoder::encode(const rtc::VideoFrame& frame, const std::vector<rtc::VideoFrameType>& frameTypes) {
  if (!frame.buffer) return -1;
  if (frame.width() != width_ || frame.height() != height_ || !session_) {
    width_ = frame.width();
    height_ = frame.height();
    if (!createSession()) return -1;
  }

  rtc::I420View view;
  if (!input_.prepare(frame, encodedWidth_, encodedHeight_, view)) return -1;

  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  pic.img.plane[0] = const_cast<uint8_t*>(view.y);
  pic.img.plane[1] = const_cast<uint8_t*>(view.u);
  pic.img.plane[2] = const_cast<uint8_t*>(view.v);
  pic.img.i_stride[0] = view.strideY;
  pic.img.i_stride[1] = view.strideU;
  pic.img.i_stride[2] = view.strideV;
  const bool wantKey = std::find(frameTypes.begin(), frameTypes.end(), rtc::VideoFrameType::Key) != frameTypes.end();
  pic.i_type = wantKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (forcedQp_ > 0 && !wantKey) pic.i_qpplus1 = forcedQp_ + 1;
  pic.i_pts = ++lastPts_;

  const int encodedWidth = encodedWidth_, encodedHeight = encodedHeight_;
  const uint32_t rtpTimestamp = frame.rtpTimestamp;
  const int64_t captureTimeMs = frame.timestampNs / 1000000;
  const int64_t startNs = monotonicNs();

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(session_, &nals, &nalCount, &pic, &out);
  if (size < 0) return -1;
  if (size == 0 || nalCount <= 0) return 0;  // nothing came out for this frame

  // x264 lays the NAL units of one frame out back to back, start codes included.
  auto bytes = output_->acquire();
  bytes->assign(nals[0].p_payload, nals[0].p_payload + size);
  const int64_t finishNs = monotonicNs();

  rtc::EncodedImage image;
  image.buffer = std::move(bytes);
  image.encodedWidth = encodedWidth;
  image.encodedHeight = encodedHeight;
  image.timeStamp = rtpTimestamp;
  image.captureTimeMs = captureTimeMs;
  image.encodeStartMs = startNs / 1000000;
  image.encodeFinishMs = finishNs / 1000000;
  image.frameType = out.b_keyframe ? rtc::VideoFrameType::Key : rtc::VideoFrameType::Delta;
  image.rotation = 0;
  image.contentType = rtc::VideoContentType::Screenshare;
  image.qp = -1;

  if (debugEnabled()) recordTiming(double(finishNs - startNs) / 1e6);

  rtc::CodecSpecificInfo info;
  info.codecName = "H264";
  info.packetizationMode = 0;
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  if (callback) callback(image, info);
  return 0;
}

int LowLatencyH264Encoder::refine(const rtc::VideoFrame& frame, int step) {
  const int steps = int(std::size(kRefineQp));
  forcedQp_ = kRefineQp[std::clamp(step, 0, steps - 1)];
  int rc = encode(frame, {rtc::VideoFrameType::Delta});
  forcedQp_ = 0;
  return rc;
}

void LowLatencyH264Encoder::applyRates(x264_param_t& p) const {
  // x264 counts time in frames of the rate it was opened with and that rate cannot change on a
  // live encoder: the bit rate it is given is scaled so that each frame gets bitrateBps_ /
  // frameRate_ bits. Average bit rate capped by a VBV of half a second, so bursts stay short.
  const int64_t kbps = std::max<int64_t>(1, bitrateBps_ * sessionFrameRate_ / frameRate_ / 1000);
  p.rc.i_bitrate = int(kbps);
  p.rc.i_vbv_max_bitrate = int(kbps);
  p.rc.i_vbv_buffer_size = int(std::max<int64_t>(1, kbps / 2));
}

int LowLatencyH264Encoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate) {
  bitrateBps_ = int64_t(std::max<uint32_t>(bitrateKbps, 100)) * 1000;
  frameRate_ = int(std::max<uint32_t>(framerate, 1));
  if (session_ && params_) {
    applyRates(params_->x264);
    x264_encoder_reconfig(session_, &params_->x264);
  }
  return 0;
}

int LowLatencyH264Encoder::setScale(int percent) {
  if (percent < 25 || percent > 100) return -1;
  if (percent == scalePercent_) return 0;
  scalePercent_ = percent;
  // A live session is reopened at the new size; its first frame is a key frame.
  if (session_ && !createSession()) return -1;
  return 0;
}

int LowLatencyH264Encoder::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  destroySessionLocked();
  params_.reset();
  input_.reset();
  return 0;
}

void LowLatencyH264Encoder::recordTiming(double encodeMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = monotonicMs();
  if (timing_.since == 0) timing_.since = now;
  timing_.count += 1;
  timing_.totalMs += encodeMs;
  timing_.maxMs = std::max(timing_.maxMs, encodeMs);
  if (now - timing_.since >= 5000) {
    systemLog("tdhost encoder (%s): %d frames, avg %.1f ms, max %.1f ms", lowLatency_ ? "low latency" : "flushed",
              timing_.count, timing_.totalMs / timing_.count, timing_.maxMs);
    timing_.count = 0;
    timing_.totalMs = 0;
    timing_.maxMs = 0;
    timing_.since = now;
  }
}

}  // namespace td
