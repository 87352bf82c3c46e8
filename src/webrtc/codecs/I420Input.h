#pragma once
// Turns a frame into the I420 planes an encoder reads, at the encoder's size:
// - an I420 buffer at that size (or larger by an odd row/column) is read in place, no copy;
// - a BGRA buffer is converted with libyuv into a pooled I420 buffer;
// - any other size is scaled with libyuv (BGRA through a reused scratch picture).
//
// Threading: one instance per encoder, used on the encoder thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/api/VideoFrame.h"

namespace td::rtc {

struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0, strideU = 0, strideV = 0;
  int width = 0, height = 0;
  std::shared_ptr<PixelBuffer> hold;  // keeps the planes alive
};

class I420Input {
 public:
  // Planes of width x height for the frame's picture; false when the frame has no usable buffer.
  bool prepare(const VideoFrame& frame, int width, int height, I420View& out);

  // Bytes of scratch memory held for scaling (grown only, freed by reset()).
  size_t scratchSize() const { return scratch_.capacity(); }
  // True when the last prepare() read the frame's own planes.
  bool lastWasInPlace() const { return lastInPlace_; }
  void reset();

 private:
  std::shared_ptr<PixelBuffer> target(int width, int height);

  std::shared_ptr<PixelBufferPool> pool_;
  std::vector<uint8_t> scratch_;
  bool lastInPlace_ = false;
};

}  // namespace td::rtc
