#pragma once
// The stack's own H.264 decoder: OpenH264, decoding each access unit without delay.
//
// Threading: used from one decoding thread; the callback is invoked there.
#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/DecodedPictures.h"

class ISVCDecoder;

namespace td::rtc {

class OpenH264Decoder : public VideoDecoder {
 public:
  OpenH264Decoder() = default;
  ~OpenH264Decoder() override;
  void setCallback(Callback callback) override { callback_ = std::move(callback); }
  int startDecode() override;
  int decode(const EncodedImage& image) override;
  int release() override;
  std::string implementationName() const override { return "OpenH264"; }

 private:
  ISVCDecoder* decoder_ = nullptr;
  Callback callback_;
  DecodedPictures pictures_;
};

}  // namespace td::rtc
