#pragma once
// The encoder factory handed to the peer connection factory: the stack's default codecs, with
// every H.264 format raised to level 5.2 and LowLatencyH264Encoder behind every H.264 encoder
// (unless TD_ENCODER is "webrtc", read at every call).
//
// Threading: no mutable state; callable from any thread at any time.
#include <memory>
#include <vector>

#include "webrtc/api/VideoCodec.h"

namespace td {

class ScreenVideoEncoderFactory : public rtc::VideoEncoderFactory {
 public:
  ScreenVideoEncoderFactory();
  // Wraps the given factory instead of the stack's default one.
  explicit ScreenVideoEncoderFactory(std::unique_ptr<rtc::VideoEncoderFactory> base);

  std::vector<rtc::VideoCodecInfo> supportedCodecs() const override;
  std::unique_ptr<rtc::VideoEncoder> createEncoder(const rtc::VideoCodecInfo& info) const override;

 private:
  std::unique_ptr<rtc::VideoEncoderFactory> base_;
};

}  // namespace td
