#pragma once
// Producers of video frames (the screen capturer, the test pattern).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/api/PixelBuffer.h"

namespace td {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Which part of the desktop the pictures show and at what size: the captured area in global
// pixels of the desktop, scaled to pictures of pictureWidth × pictureHeight pixels (unscaled, the
// picture is the area's top-left part when an odd last column or row is left out).
struct CaptureGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int pictureWidth = 0, pictureHeight = 0;
  bool scaled = false;
  bool operator==(const CaptureGeometry&) const = default;
};

class FrameSource {
 public:
  // Called for every frame on the source's own serial queue: the pixel buffer and its time stamp
  // in nanoseconds of the monotonic clock (td::monotonicNs). Set once before start().
  using FrameCallback = std::function<void(const std::shared_ptr<rtc::PixelBuffer>&, int64_t timestampNs)>;
  // Completion of start(): empty on success, otherwise the error's description.
  using StartCompletion = std::function<void(std::string error)>;

  virtual ~FrameSource() = default;

  FrameCallback onFrame;
  // Called on the source's queue when capture ends by itself after a successful start (the
  // captured display is gone, or the display server): the reason in words. At most once per
  // start; set once before start().
  std::function<void(const std::string& reason)> onStopped;

  // Extent of what the source shows, in points, top-left origin. Readable from any thread.
  virtual Rect displayBounds() const = 0;
  // What the pictures show of the desktop; nothing when they show no part of it (a test pattern)
  // or before the source has looked at its display. Readable from any thread.
  virtual std::optional<CaptureGeometry> captureGeometry() const { return std::nullopt; }
  // Starts producing frames. Runs off the caller's thread; completion is called on any thread.
  virtual void start(StartCompletion completion) = 0;
  virtual void stop() = 0;
};

}  // namespace td
