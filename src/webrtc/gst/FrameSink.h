#pragma once
#include "webrtc/api/VideoFrame.h"

namespace td::rtc {

// Receives the frames of a video source. deliver() is called on the pushing thread and must not block.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void deliver(const VideoFrame& frame) = 0;
};

}  // namespace td::rtc
