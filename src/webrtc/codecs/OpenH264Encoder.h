#pragma once
// The stack's own H.264 encoder: OpenH264, constrained baseline, one slice per frame (sent with
// packetization mode 1), screen-content real-time mode, key frames at the start and on request.
//
// Threading: driven from one encoder thread; the callback may be replaced from any thread and is
// invoked on the encoder thread.
#include <memory>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/EncoderOutput.h"
#include "webrtc/codecs/I420Input.h"

class ISVCEncoder;

namespace td::rtc {

class OpenH264Encoder : public VideoEncoder {
 public:
  explicit OpenH264Encoder(VideoCodecInfo info);
  ~OpenH264Encoder() override;

  void setCallback(Callback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override { return "OpenH264"; }
  int resolutionAlignment() const override { return 2; }

 private:
  bool open();

  VideoCodecInfo info_;
  ISVCEncoder* encoder_ = nullptr;
  int width_ = 0, height_ = 0;
  int bitrateBps_ = 1000000;
  float frameRate_ = 30;
  I420Input input_;
  EncoderOutput output_;
};

}  // namespace td::rtc
