#pragma once
// The system's current mouse cursor image, for the cursor watcher (tdhost), which keeps the
// portable rules (poll, change test, PNG at twice the point size). A back end per platform
// implements it (X11: XFixes).
//
// Threading: one source is used from one thread (the main thread).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PointerTracker.h"

namespace td::platform {

struct CursorImage {
  int pixelWidth = 0, pixelHeight = 0;
  // Premultiplied ARGB, one 32-bit word per pixel, rows top to bottom (cairo's ARGB32 layout).
  std::vector<uint32_t> argb;
  double width = 0, height = 0;  // size in points
  double hotX = 0, hotY = 0;     // hot spot in points from the top-left corner
  std::optional<PointerPosition> at;  // where the pointer was when the image was read, if known
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The current cursor, or nothing when there is none (or no display server to ask).
  virtual std::optional<CursorImage> current() = 0;
};

// The platform's source. Never fails: without a display server, current() finds nothing.
std::unique_ptr<CursorSource> makeCursorSource();

}  // namespace td::platform
