#pragma once
// Copies a decoder's picture (which the decoder reuses) into a pooled I420 buffer.
//
// Threading: one instance per decoder, used on its decoding thread only.
#include <cstdint>
#include <memory>

#include "webrtc/api/VideoFrame.h"

namespace td::rtc {

class DecodedPictures {
 public:
  std::shared_ptr<PixelBuffer> copy(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                                    int strideV, int width, int height);
  void reset() { pool_.reset(); }

 private:
  std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace td::rtc
