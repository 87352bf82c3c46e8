/*
 * Keeps one pool across calls and replaces it when the picture size changes, so a stream of
 * constant size goes on reusing the same few buffers.
 */
#include "webrtc/codecs/DecodedPictures.h"

#include <libyuv/planar_functions.h>

namespace td::rtc {

std::shared_ptr<PixelBuffer> DecodedPictures::copy(const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                                                   const uint8_t* v, int strideV, int width, int height) {
  // Checked first, so no pool is made for an empty picture; the decoders test for null.
  if (width <= 0 || height <= 0) return nullptr;
  if (!pool_ || pool_->width() != width || pool_->height() != height)
    pool_ = PixelBufferPool::create(PixelFormat::I420, width, height, 4);
  auto out = pool_->acquire();
  libyuv::I420Copy(y, strideY, u, strideU, v, strideV, out->data(0), out->stride(0), out->data(1), out->stride(1),
                   out->data(2), out->stride(2), width, height);
  return out;
}

}  // namespace td::rtc
