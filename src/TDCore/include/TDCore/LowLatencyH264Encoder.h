#pragma once
// The host's H.264 encoder for screen content, on libx264 with libyuv for colour conversion.
//
// Settings for interactive use: no B-frames, no lookahead, zero-latency tuning (each input yields
// its output before encode() returns), a key frame at the start and afterwards only on request,
// average-bit-rate control with a VBV cap, Annex B output with SPS and PPS in front of every key
// frame. The profile follows the codec description's "profile-level-id": 42xxxx selects
// constrained baseline, anything else (or nothing) a high profile without B-frames.
//
// Threading: driven from one encoder thread (startEncode, encode, setBitrate, release); the
// callback may be replaced from any thread and is invoked on the encoder thread, outside the lock.
// mutex_ guards the x264 handle's creation and release, the callback and the timing figures.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/EncodedBufferPool.h"
#include "webrtc/codecs/I420Input.h"

struct x264_t;
struct x264_param_t;

namespace td {

class LowLatencyH264Encoder : public rtc::VideoEncoder {
 public:
  explicit LowLatencyH264Encoder(rtc::VideoCodecInfo codecInfo);
  ~LowLatencyH264Encoder() override;

  void setCallback(Callback callback) override;
  int startEncode(const rtc::VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const rtc::VideoFrame& frame, const std::vector<rtc::VideoFrameType>& frameTypes) override;
  // A still picture again at a fixed, finer quantiser per step (kRefineQp), so that the rate
  // control's coarse picture of a moment ago becomes sharp.
  int refine(const rtc::VideoFrame& frame, int step) override;
  static constexpr int kRefineQp[] = {34, 28, 23, 18};
  int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
  // Scaled with libyuv on the way in (I420Input); 25 to 100 percent.
  int setScale(int percent) override;
  int release() override;

  std::string implementationName() const override { return "TarnDesktop x264 H.264"; }
  int resolutionAlignment() const override { return 2; }
  bool supportsNativeHandle() const override { return true; }

  // Current settings, for statistics and tests (read on the encoder thread).
  int64_t bitrateBps() const { return bitrateBps_; }
  int frameRate() const { return frameRate_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The size of the encoded pictures (the source's, scaled, even).
  int encodedWidth() const { return encodedWidth_; }
  int encodedHeight() const { return encodedHeight_; }
  bool lowLatency() const { return lowLatency_; }
  bool hasSession() const { return session_ != nullptr; }
  // True when the codec description asks for constrained baseline ("42...").
  bool baselineProfile() const;

 private:
  struct Timing {
    int count = 0;
    double totalMs = 0;
    double maxMs = 0;
    int64_t since = 0;
  };
  struct Params;

  bool createSession();  // takes mutex_
  void destroySessionLocked();
  void applyRates(x264_param_t& params) const;
  void recordTiming(double encodeMs);

  rtc::VideoCodecInfo codecInfo_;
  Callback callback_;
  x264_t* session_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int64_t bitrateBps_ = 5000000;
  int frameRate_ = 60;
  bool lowLatency_ = false;
  int encodedWidth_ = 0;   // the session's picture size: width_ x height_ without an odd edge
  int encodedHeight_ = 0;
  int sessionFrameRate_ = 60;  // the frame rate x264 was opened with
  int scalePercent_ = 100;
  int64_t lastPts_ = -1;
  int forcedQp_ = 0;  // the quantiser of the frame being refined, 0 for the rate control's
  rtc::I420Input input_;
  std::shared_ptr<rtc::EncodedBufferPool> output_;
  std::unique_ptr<Params> params_;  // the x264 parameters the live session was opened with
  std::mutex mutex_;
  Timing timing_;
};

}  // namespace td
