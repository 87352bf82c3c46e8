#pragma once
// Follows the system's mouse cursor for the viewers, who draw the pointer themselves.
// - Its shape: polls the current cursor 20 times a second and, whenever its picture or hot spot
//   changes, produces a CursorShape with the picture as a PNG at twice the point size.
// - Its position: a PointerTracker reports the pointer's moves (nothing while it stays still), at
//   most one per moveInterval. Each becomes a CursorPosition in pixels of the picture (hidden while
//   the pointer is off the captured display) and is reported when it differs from the last one.
//   Moves that come without a motion report (a program warping the pointer, the display server
//   moving it with a screen change) are seen by the shape poll, which has the pointer's place with
//   the image, or by a change of the captured area or picture size: the tracker is then asked to
//   look again. Without a tracker, the shape poll's places are the positions.
//
// Threading: main thread only (start, stop, current, position, the poll, onChange, onPosition).
// The tracker's thread only posts its reports to the main queue.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TDCore/MainQueue.h"
#include "TDCore/Messages.h"
#include "TDCore/FrameSource.h"
#include "platform/CursorSource.h"
#include "platform/PointerTracker.h"

namespace td {

class CursorWatcher {
 public:
  // screenWidth: width of the streamed display in points (the frame source's bounds).
  explicit CursorWatcher(std::function<double()> screenWidth);
  CursorWatcher(std::function<double()> screenWidth, std::unique_ptr<platform::CursorSource> source);
  ~CursorWatcher();
  CursorWatcher(const CursorWatcher&) = delete;
  CursorWatcher& operator=(const CursorWatcher&) = delete;

  std::function<void(const CursorShape&)> onChange;
  std::function<void(const CursorPosition&)> onPosition;
  // What the pictures show of the desktop (the frame source's), and the shortest time between two
  // positions while the pointer moves. Set before start.
  std::function<std::optional<CaptureGeometry>()> captureGeometry;
  std::chrono::milliseconds moveInterval{17};

  // Begins polling (the first poll comes at once) and following the pointer; does nothing while
  // already polling.
  void start();
  // Stops polling and following the pointer; the last shape, the last position and the change
  // test's memory are kept.
  void stop();
  std::optional<CursorShape> current() const { return current_; }
  std::optional<CursorPosition> position() const { return position_; }

  // A pointer at `pointer` (global pixels) as seen in the pictures: in picture pixels, or hidden
  // when it is outside the captured area (or nothing of the desktop is captured).
  static CursorPosition positionIn(platform::PointerPosition pointer, const std::optional<CaptureGeometry>& geometry);

  // The cursor drawn into a bitmap of twice its point size, as PNG bytes; nothing on failure.
  static std::optional<std::string> renderPng(const platform::CursorImage& image);

 private:
  void poll();
  void followPointer();
  void pointerMoved(platform::PointerPosition pointer);
  // Works the position out from the last pointer position and the current geometry.
  void updatePosition();

  std::function<double()> screenWidth_;
  std::unique_ptr<platform::CursorSource> source_;
  std::optional<CursorShape> current_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<platform::CursorImage> lastImage_;  // the last bitmap looked at (it skips unchanged ones)
  std::string lastPng_;
  double lastHotX_ = -1, lastHotY_ = -1;
  std::unique_ptr<platform::PointerTracker> tracker_;
  bool trackerFailureLogged_ = false;
  std::optional<platform::PointerPosition> pointer_;  // the last reported pointer position
  std::optional<CaptureGeometry> geometry_;           // the geometry position_ was worked out in
  std::optional<CursorPosition> position_;
  std::shared_ptr<CursorWatcher*> self_;  // lets queued work find out that the watcher is gone
};

}  // namespace td
