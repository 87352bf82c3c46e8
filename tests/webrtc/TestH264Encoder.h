#pragma once
// A small H.264 encoder for the WebRTC layer's tests only: libx264 (ultrafast, zero latency,
// constrained baseline, Annex B with SPS/PPS before every IDR, IDR only on request) behind the
// VideoEncoder interface. BGRA frames are converted with libyuv.
#include <cstdint>

#include <x264.h>

#include <atomic>
#include <memory>
#include <vector>

#include "webrtc/api/VideoCodec.h"

namespace td::rtc::test {

class TestH264Encoder : public VideoEncoder {
 public:
  ~TestH264Encoder() override { release(); }
  void setCallback(Callback callback) override { callback_ = std::move(callback); }
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override { return "test-x264"; }

  // Counters the tests look at.
  static std::atomic<int> keyFramesRequested;
  static std::atomic<int> lastBitrateKbps;
  static std::atomic<int> lastFramerate;

 private:
  Callback callback_;
  x264_t* x264_ = nullptr;
  x264_param_t param_{};
  x264_picture_t picture_{};
  bool pictureAllocated_ = false;
  int64_t pts_ = 0;
};

class TestEncoderFactory : public VideoEncoderFactory {
 public:
  explicit TestEncoderFactory(std::vector<VideoCodecInfo> codecs = {{"H264",
                                                                    {{"level-asymmetry-allowed", "1"},
                                                                     {"packetization-mode", "1"},
                                                                     {"profile-level-id", "42e01f"}},
                                                                    {}}})
      : codecs_(std::move(codecs)) {}
  std::vector<VideoCodecInfo> supportedCodecs() const override { return codecs_; }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) const override;

 private:
  std::vector<VideoCodecInfo> codecs_;
};

}  // namespace td::rtc::test
