#pragma once
#include <cstdint>
#include <memory>

#include "webrtc/api/PixelBuffer.h"

namespace td::rtc {

// One picture on its way to the encoders: shared, never copied.
struct VideoFrame {
  std::shared_ptr<PixelBuffer> buffer;
  int rotation = 0;           // degrees
  int64_t timestampNs = 0;    // monotonic capture time
  uint32_t rtpTimestamp = 0;  // 90 kHz, filled by the encoder group from the capture time

  int width() const { return buffer ? buffer->width() : 0; }
  int height() const { return buffer ? buffer->height() : 0; }
};

}  // namespace td::rtc
