#pragma once
// The stack's own VP8 encoder (libvpx), for viewers without H.264: real-time, constant bit rate,
// no lag, screen-content mode, key frames at the start and on request.
//
// Threading: driven from one encoder thread; the callback may be replaced from any thread and is
// invoked on the encoder thread.
#include <memory>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/EncoderOutput.h"
#include "webrtc/codecs/I420Input.h"

namespace td::rtc {

class Vp8Encoder : public VideoEncoder {
 public:
  Vp8Encoder();
  ~Vp8Encoder() override;

  void setCallback(Callback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override { return "libvpx"; }

 private:
  struct State;
  bool open();

  std::unique_ptr<State> state_;
  int width_ = 0, height_ = 0;
  unsigned bitrateKbps_ = 1000;
  unsigned frameRate_ = 30;
  int64_t lastPts_ = -1;
  I420Input input_;
  EncoderOutput output_;
};

}  // namespace td::rtc
