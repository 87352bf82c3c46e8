/*
 * Encodes frames in software with x264 behind the VideoEncoder interface, so that tests get real
 * H.264. startEncode opens the encoder and one reusable input picture; encode converts each frame
 * into that picture and passes the result to the callback before it returns. Requested key frames
 * and the latest rates are kept in static counters, which tests can read without holding the
 * encoder instance.
 */
#include "TestH264Encoder.h"

#include <libyuv.h>

#include <chrono>

namespace td::rtc::test {

// Shared by all instances and not reset by startEncode or release, so a test should compare
// against a value it read earlier.
std::atomic<int> TestH264Encoder::keyFramesRequested{0};
std::atomic<int> TestH264Encoder::lastBitrateKbps{0};
std::atomic<int> TestH264Encoder::lastFramerate{0};

int TestH264Encoder::startEncode(const VideoEncoderSettings& settings, int) {
  // Frees what an earlier start left open, so starting again does not leak.
  release();
  x264_param_default_preset(&param_, "ultrafast", "zerolatency");
  param_.i_width = settings.width;
  param_.i_height = settings.height;
  param_.i_csp = X264_CSP_I420;
  param_.i_threads = 1;
  param_.i_fps_num = settings.maxFramerate ? settings.maxFramerate : 30;
  param_.i_fps_den = 1;
  // No periodic key frames: after the first one, they come on request.
  param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  // Repeats SPS and PPS with each key frame, so a decoder can begin at any of them.
  param_.b_repeat_headers = 1;
  param_.b_annexb = 1;
  param_.rc.i_rc_method = X264_RC_ABR;
  param_.rc.i_bitrate = int(settings.startBitrateKbps);
  param_.rc.i_vbv_max_bitrate = int(settings.startBitrateKbps);
  // In kbit, so a buffer equal to the bitrate holds one second of video.
  param_.rc.i_vbv_buffer_size = int(settings.startBitrateKbps);
  x264_param_apply_profile(&param_, "baseline");
  x264_ = x264_encoder_open(&param_);
  if (!x264_) return -1;
  if (x264_picture_alloc(&picture_, X264_CSP_I420, settings.width, settings.height) != 0) return -1;
  pictureAllocated_ = true;
  return 0;
}

int TestH264Encoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!x264_ || !frame.buffer) return -1;
  const auto& b = *frame.buffer;
  if (b.format() == PixelFormat::BGRA) {
    // libyuv names formats by little-endian word, so its ARGB is B, G, R, A in memory. The copy
    // covers the frame's own size, while the planes were allocated for the size given to
    // startEncode: the two must agree.
    libyuv::ARGBToI420(b.data(0), b.stride(0), picture_.img.plane[0], picture_.img.i_stride[0], picture_.img.plane[1],
                       picture_.img.i_stride[1], picture_.img.plane[2], picture_.img.i_stride[2], b.width(), b.height());
  } else {
    libyuv::I420Copy(b.data(0), b.stride(0), b.data(1), b.stride(1), b.data(2), b.stride(2), picture_.img.plane[0],
                     picture_.img.i_stride[0], picture_.img.plane[1], picture_.img.i_stride[1], picture_.img.plane[2],
                     picture_.img.i_stride[2], b.width(), b.height());
  }
  bool key = false;
  for (auto t : frameTypes) key = key || t == VideoFrameType::Key;
  if (key) keyFramesRequested++;
  picture_.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture_.i_pts = pts_++;
  auto start = std::chrono::steady_clock::now();
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(x264_, &nals, &count, &picture_, &out);
  if (size < 0) return -1;
  // No output for this picture is not an error, and the callback is not called.
  if (size == 0) return 0;
  auto ms = [](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); };
  EncodedImage image;
  // x264 lays the payloads of all NAL units one after another, so size bytes from the first cover
  // the whole frame. They are copied because the next encode call reuses that memory.
  image.buffer = std::make_shared<const std::vector<uint8_t>>(nals[0].p_payload, nals[0].p_payload + size);
  image.encodedWidth = b.width();
  image.encodedHeight = b.height();
  image.timeStamp = frame.rtpTimestamp;
  image.captureTimeMs = frame.timestampNs / 1'000'000;
  image.encodeStartMs = ms(start);
  image.encodeFinishMs = ms(std::chrono::steady_clock::now());
  image.frameType = out.b_keyframe ? VideoFrameType::Key : VideoFrameType::Delta;
  image.contentType = VideoContentType::Screenshare;
  // x264 reports the quantiser plus one.
  image.qp = out.i_qpplus1 - 1;
  if (callback_) callback_(image, CodecSpecificInfo{"H264", 0});
  return 0;
}

int TestH264Encoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate) {
  // Recorded even when no encoder is open and the call then returns -1.
  lastBitrateKbps = int(bitrateKbps);
  lastFramerate = int(framerate);
  if (!x264_) return -1;
  param_.rc.i_bitrate = int(bitrateKbps);
  param_.rc.i_vbv_max_bitrate = int(bitrateKbps);
  param_.rc.i_vbv_buffer_size = int(bitrateKbps);
  if (framerate) param_.i_fps_num = framerate;
  return x264_encoder_reconfig(x264_, &param_) == 0 ? 0 : -1;
}

int TestH264Encoder::release() {
  if (pictureAllocated_) x264_picture_clean(&picture_);
  pictureAllocated_ = false;
  if (x264_) x264_encoder_close(x264_);
  x264_ = nullptr;
  return 0;
}

std::unique_ptr<VideoEncoder> TestEncoderFactory::createEncoder(const VideoCodecInfo& info) const {
  std::string name = info.name;
  // Makes the match ignore case; the cast keeps negative char values out of toupper, where they
  // are undefined.
  for (auto& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (name != "H264") return nullptr;
  return std::make_unique<TestH264Encoder>();
}

}  // namespace td::rtc::test
