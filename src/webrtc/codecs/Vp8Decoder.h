#pragma once
// The stack's own VP8 decoder (libvpx).
//
// Threading: used from one decoding thread; the callback is invoked there.
#include <memory>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/DecodedPictures.h"

namespace td::rtc {

class Vp8Decoder : public VideoDecoder {
 public:
  Vp8Decoder();
  ~Vp8Decoder() override;
  void setCallback(Callback callback) override { callback_ = std::move(callback); }
  int startDecode() override;
  int decode(const EncodedImage& image) override;
  int release() override;
  std::string implementationName() const override { return "libvpx"; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  Callback callback_;
  DecodedPictures pictures_;
};

}  // namespace td::rtc
