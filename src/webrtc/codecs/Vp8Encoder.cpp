/*
 * Encodes frames to VP8 with libvpx at a constant bit rate, one output per input and no
 * look-ahead. startEncode() stores size and rates and opens the codec; encode() opens it again
 * when there is none or the frame size differs, so later code can rely on width_ and height_
 * matching the frame. Each frame goes through input_ to get I420 planes, then libvpx, and the
 * collected bytes go out through output_. The stored rates outlive a reopen, so a new codec starts
 * at the latest setBitrate() values.
 */
#include "webrtc/codecs/Vp8Encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace td::rtc {

struct Vp8Encoder::State {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t config{};
};

Vp8Encoder::Vp8Encoder() = default;

Vp8Encoder::~Vp8Encoder() { release(); }

void Vp8Encoder::setCallback(Callback callback) { output_.setCallback(std::move(callback)); }

int Vp8Encoder::startEncode(const VideoEncoderSettings& settings, int) {
  width_ = settings.width;
  height_ = settings.height;
  bitrateKbps_ = std::max<uint32_t>(settings.startBitrateKbps, 100);
  frameRate_ = std::max<uint32_t>(settings.maxFramerate, 1);
  return open() ? 0 : -1;
}

// Builds the codec in a local State and moves it to state_ only after init succeeded. After a
// failure state_ stays null, so the next encode() tries again.
bool Vp8Encoder::open() {
  release();
  if (width_ <= 0 || height_ <= 0) return false;
  auto state = std::make_unique<State>();
  vpx_codec_enc_cfg_t& c = state->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0) != VPX_CODEC_OK) return false;
  c.g_w = unsigned(width_);
  c.g_h = unsigned(height_);
  c.g_timebase = {1, 90000};
  // A second thread is used from 921,600 pixels (1280 x 720) upwards.
  c.g_threads = (width_ * height_ >= 1280 * 720) ? 2 : 1;
  c.g_lag_in_frames = 0;
  c.g_error_resilient = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = bitrateKbps_;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = 56;
  c.rc_undershoot_pct = 100;
  c.rc_overshoot_pct = 15;
  // The three buffer values are milliseconds of data at the target rate, not bytes.
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.rc_buf_sz = 1000;
  c.kf_mode = VPX_KF_DISABLED;  // key frames at the start and on request only
  if (vpx_codec_enc_init(&state->codec, vpx_codec_vp8_cx(), &c, 0) != VPX_CODEC_OK) return false;
  vpx_codec_control(&state->codec, VP8E_SET_CPUUSED, -12);
  vpx_codec_control(&state->codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  vpx_codec_control(&state->codec, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control(&state->codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  state_ = std::move(state);
  // A fresh codec has no earlier time stamp to stay above.
  lastPts_ = -1;
  return true;
}

int Vp8Encoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!frame.buffer) return -1;
  if (!state_ || frame.width() != width_ || frame.height() != height_) {
    width_ = frame.width();
    height_ = frame.height();
    if (!open()) return -1;
  }
  I420View view;
  if (!input_.prepare(frame, width_, height_, view)) return -1;

  vpx_image_t img;
  if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, unsigned(width_), unsigned(height_), 1, const_cast<uint8_t*>(view.y)))
    return -1;
  // Wrapping assumes one contiguous buffer, so the real plane pointers and strides replace the
  // computed ones.
  img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(view.y);
  img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(view.u);
  img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(view.v);
  img.stride[VPX_PLANE_Y] = view.strideY;
  img.stride[VPX_PLANE_U] = view.strideU;
  img.stride[VPX_PLANE_V] = view.strideV;

  const unsigned interval = 90000 / frameRate_;
  // Nanoseconds to 90 kHz ticks: 1,000,000,000 / 100,000 * 9 = 90,000. Dividing first keeps the
  // product small.
  int64_t pts = frame.timestampNs / 100000 * 9;
  // libvpx needs increasing time stamps. At 30 fps the interval is 3000, so 8991 after 9000
  // becomes 12000.
  if (lastPts_ >= 0 && pts <= lastPts_) pts = lastPts_ + interval;
  lastPts_ = pts;
  vpx_enc_frame_flags_t flags = 0;
  if (EncoderOutput::wantsKeyFrame(frameTypes)) flags |= VPX_EFLAG_FORCE_KF;

  const int64_t startMs = EncoderOutput::nowMs();
  if (vpx_codec_encode(&state_->codec, &img, pts, interval, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;
  auto bytes = output_.acquire();
  bool key = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&state_->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
    bytes->insert(bytes->end(), data, data + pkt->data.frame.sz);
    key = key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY);
  }
  // No output is not an error; nothing is delivered for this frame.
  if (bytes->empty()) return 0;

  EncodedImage image;
  image.buffer = std::move(bytes);
  image.encodedWidth = width_;
  image.encodedHeight = height_;
  image.frameType = key ? VideoFrameType::Key : VideoFrameType::Delta;
  output_.deliver(image, frame, startMs, "VP8");
  return 0;
}

int Vp8Encoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate) {
  bitrateKbps_ = std::max<uint32_t>(bitrateKbps, 100);
  // At least 1, because encode() divides by it.
  frameRate_ = std::max<uint32_t>(framerate, 1);
  if (state_) {
    state_->config.rc_target_bitrate = bitrateKbps_;
    vpx_codec_enc_config_set(&state_->codec, &state_->config);
  }
  return 0;
}

// Can be called repeatedly. The codec is destroyed before the State that contains its context.
int Vp8Encoder::release() {
  if (state_) {
    vpx_codec_destroy(&state_->codec);
    state_.reset();
  }
  input_.reset();
  return 0;
}

}  // namespace td::rtc
