#pragma once
// The decoder factory handed to the peer connection factory: the stack's default decoders, with
// every H.264 format raised to level 5.2 in the list of supported codecs.
//
// Threading: no mutable state; callable from any thread at any time.
#include <memory>
#include <vector>

#include "webrtc/api/VideoCodec.h"

namespace td {

class ScreenVideoDecoderFactory : public rtc::VideoDecoderFactory {
 public:
  ScreenVideoDecoderFactory();
  explicit ScreenVideoDecoderFactory(std::unique_ptr<rtc::VideoDecoderFactory> base);

  std::vector<rtc::VideoCodecInfo> supportedCodecs() const override;
  std::unique_ptr<rtc::VideoDecoder> createDecoder(const rtc::VideoCodecInfo& info) const override;

 private:
  std::unique_ptr<rtc::VideoDecoderFactory> base_;
};

}  // namespace td
