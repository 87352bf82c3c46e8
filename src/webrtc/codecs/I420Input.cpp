/*
 * Finds the cheapest way to present a frame as I420 at the encoder's size: read it in place,
 * convert it, scale it, or convert and then scale. Except when reading in place, the result goes
 * into a buffer from a small pool. The view holds a reference to whichever buffer its planes point
 * into, so they stay valid as long as the view does.
 */
#include "webrtc/codecs/I420Input.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

namespace td::rtc {

std::shared_ptr<PixelBuffer> I420Input::target(int width, int height) {
  if (!pool_ || pool_->width() != width || pool_->height() != height)
    pool_ = PixelBufferPool::create(PixelFormat::I420, width, height, 2);
  return pool_->acquire();
}

void I420Input::reset() {
  pool_.reset();
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint8_t>().swap(scratch_);
}

bool I420Input::prepare(const VideoFrame& frame, int width, int height, I420View& out) {
  const std::shared_ptr<PixelBuffer>& src = frame.buffer;
  // Cleared before the checks, so a failed call does not report the previous frame's result.
  lastInPlace_ = false;
  if (!src || width <= 0 || height <= 0 || src->width() <= 0 || src->height() <= 0) return false;
  const int sw = src->width(), sh = src->height();
  // Cropping away at most one odd column or row needs no copy: the planes are read from the top
  // left corner. Anything else is a real scale.
  const bool crop = sw >= width && sh >= height && sw - width <= 1 && sh - height <= 1;

  // A 1921x1081 source for a 1920x1080 target differs by 1 each way and is read directly, its
  // strides stepping over the unused column; a source 1922 wide is scaled.
  if (src->format() == PixelFormat::I420 && crop) {
    out = I420View{src->data(0), src->data(1), src->data(2), src->stride(0), src->stride(1), src->stride(2),
                   width, height, src};
    lastInPlace_ = true;
    return true;
  }

  std::shared_ptr<PixelBuffer> dst = target(width, height);
  int rc = 0;
  if (src->format() == PixelFormat::BGRA && crop) {
    rc = libyuv::ARGBToI420(src->data(0), src->stride(0), dst->data(0), dst->stride(0), dst->data(1), dst->stride(1),
                            dst->data(2), dst->stride(2), width, height);
  } else if (src->format() == PixelFormat::I420) {
    rc = libyuv::I420Scale(src->data(0), src->stride(0), src->data(1), src->stride(1), src->data(2), src->stride(2),
                           sw, sh, dst->data(0), dst->stride(0), dst->data(1), dst->stride(1), dst->data(2),
                           dst->stride(2), width, height, libyuv::kFilterBox);
  } else {
    // BGRA at another size: convert at the source size into the scratch picture, then scale.
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    // Chroma sides round up so that odd sizes fit: a 5x3 picture needs 15 bytes for Y and 3x2 = 6
    // each for U and V, 27 in all.
    const size_t need = size_t(sw) * sh + 2 * size_t(cw) * ch;
    if (scratch_.size() < need) scratch_.resize(need);
    uint8_t* y = scratch_.data();
    uint8_t* u = y + size_t(sw) * sh;
    uint8_t* v = u + size_t(cw) * ch;
    rc = libyuv::ARGBToI420(src->data(0), src->stride(0), y, sw, u, cw, v, cw, sw, sh);
    if (rc == 0)
      rc = libyuv::I420Scale(y, sw, u, cw, v, cw, sw, sh, dst->data(0), dst->stride(0), dst->data(1), dst->stride(1),
                             dst->data(2), dst->stride(2), width, height, libyuv::kFilterBox);
  }
  if (rc != 0) return false;
  out = I420View{dst->data(0), dst->data(1), dst->data(2), dst->stride(0), dst->stride(1), dst->stride(2),
                 width, height, dst};
  return true;
}

}  // namespace td::rtc
