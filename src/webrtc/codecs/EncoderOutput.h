#pragma once
// Where a software encoder's access units go: pooled byte buffers to write them into, and the
// callback that receives the finished EncodedImage.
//
// Threading: acquire() and deliver() run on the encoder thread; setCallback() may be called from
// any thread (mutex_ guards the callback).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/EncodedBufferPool.h"

namespace td::rtc {

class EncoderOutput {
 public:
  // Monotonic clock in milliseconds, for the encode start and finish stamps.
  static int64_t nowMs();

  // True when the frame types ask for a key frame.
  static bool wantsKeyFrame(const std::vector<VideoFrameType>& frameTypes);

  void setCallback(VideoEncoder::Callback callback);

  std::shared_ptr<std::vector<uint8_t>> acquire() { return pool_->acquire(); }

  // Stamps the image as screen content encoded from `frame` between `startMs` and now, and hands it
  // to the callback (if any).
  void deliver(EncodedImage& image, const VideoFrame& frame, int64_t startMs, const char* codecName);

 private:
  std::shared_ptr<EncodedBufferPool> pool_ = EncodedBufferPool::create();
  std::mutex mutex_;
  VideoEncoder::Callback callback_;
};

}  // namespace td::rtc
