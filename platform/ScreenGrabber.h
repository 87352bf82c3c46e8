#pragma once
// The display server's side of screen capture: the list of displays, the pixels of one display's
// area in reused memory, and notice of what changed. The screen capturer (tdhost) keeps the
// portable rules (picture size, frame rate, idle re-send, conversion); a back end per platform
// implements this interface (X11: XRandR monitors, XShm, XDamage, XFixes for the cursor).
//
// Threading: one grabber is used from one serial queue; only watch() and unwatch() may be called
// from other threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TDCore/FrameSource.h"

namespace td::platform {

struct DisplayInfo {
  Rect bounds;         // global points, origin at the top-left of the desktop
  double scale = 1;    // pixels per point
  std::string name;    // the display's own name (X11: the monitor's), stable while it exists
  bool operator==(const DisplayInfo&) const = default;
};

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A picture in the grabber's own memory, valid until the next grab(): 4 bytes per pixel in the
// order B, G, R, A, row 0 at the top, rows `stride` bytes apart. `area` is the part of the desktop
// it really holds (global pixels): the picture is area.width x area.height pixels, and nothing
// beyond that may be read. Rows outside [changedTop, changedBottom) are the same as in the
// previous picture of the same grabber (all rows count as changed unless the grabber knows).
struct GrabbedImage {
  const uint8_t* bgra = nullptr;
  int stride = 0;
  PixelRect area;
  int changedTop = 0;
  int changedBottom = 1 << 30;
  explicit operator bool() const { return bgra != nullptr; }
  // True when the picture covers at least width x height pixels from its top-left corner.
  bool holds(int width, int height) const {
    return bgra && width > 0 && height > 0 && width <= area.width && height <= area.height &&
           int64_t(width) * 4 <= int64_t(stride);
  }
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // The displays in the server's order.
  virtual std::vector<DisplayInfo> displays() = 0;

  // Prepares grabbing area (global pixels) and starts tracking changes inside it; withCursor
  // draws the mouse pointer into every grabbed picture. Returns the area it really grabs from now
  // on: the requested one cut to the screen as the server has it at this moment (smaller when the
  // screen shrank after the area was planned), the area of every GrabbedImage until the next
  // begin(). Throws std::runtime_error.
  virtual PixelRect begin(const PixelRect& area, bool withCursor) = 0;

  // Reads what the server reported since the last call. True when the area (or, with the
  // cursor drawn, the pointer over it) changed since the previous process().
  virtual bool process() = 0;

  // True once after the displays changed (a size, a place, a display added or removed) since the
  // last call: reported by the server (process() reads those reports), or found by looking at the
  // list again now and then (changes that come without a report). The caller then looks at
  // displays() again and, if its area moved or changed size, calls begin() anew.
  virtual bool takeDisplayChange() = 0;

  // Copies the area's current pixels into the grabber's memory. Empty on failure (then the
  // displays count as changed: the screen may have shrunk under the area).
  virtual GrabbedImage grab() = 0;

  // Watches the connection from a thread of the grabber's own: onActivity is called there when
  // process() has something to read (and, with the cursor drawn, regularly to follow the
  // pointer). After each call the thread waits until process() has run or unwatch() is called,
  // so onActivity should only post process() to the owner's queue.
  virtual void watch(std::function<void()> onActivity) = 0;
  // Stops watching and joins the thread; onActivity is not running and won't be called again.
  virtual void unwatch() = 0;

  // Set once the connection to the display server has broken: the reason in words.
  virtual std::optional<std::string> lostReason() const = 0;
};

// Connects to the platform's display server (X11: the display named by DISPLAY).
// Throws std::runtime_error with the reason when there is none or it cannot be reached.
std::unique_ptr<ScreenGrabber> connectScreenGrabber();

}  // namespace td::platform
