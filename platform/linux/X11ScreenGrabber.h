#pragma once
// ScreenGrabber on X11: XRandR monitors for the displays, XShm into one reused shared-memory
// image for the pixels, XDamage for the changes, XFixes for the cursor drawn into the picture and
// XRandR notices to follow size and monitor changes, and XInput 2 raw motion to learn that the pointer moved (so a still desktop needs no polling).
//
// Threading: everything but watch()/unwatch() runs on the owner's serial queue; the watch thread
// only polls the connection's file descriptor and never calls Xlib.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ScreenGrabber.h"
#include "platform/linux/X11Connection.h"

namespace td::platform {

class X11ScreenGrabber : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::unique_ptr<X11Connection> connection);
  ~X11ScreenGrabber() override;

  std::vector<DisplayInfo> displays() override;
  PixelRect begin(const PixelRect& area, bool withCursor) override;
  bool process() override;
  bool takeDisplayChange() override;
  GrabbedImage grab() override;
  void watch(std::function<void()> onActivity) override;
  void unwatch() override;
  std::optional<std::string> lostReason() const override;

 private:
  void release();
  // The screen's size in pixels as the server has it now (one round trip).
  std::pair<int, int> screenSize();
  // Draws the pointer into the image; the rows it drew on, [top, bottom), or an empty range.
  std::pair<int, int> composeCursor();
  bool pointerMoved();
  void wakeWatcher();
  void watchLoop(std::function<void()> onActivity);

  std::unique_ptr<X11Connection> connection_;
  Display* display_;
  Window root_;
  int damageEventBase_ = 0;
  int fixesEventBase_ = 0;
  bool hasFixes_ = false;
  int randrEventBase_ = -1;      // -1 without RandR 1.5 (then the whole screen is the one display)
  bool randrSelected_ = false;   // size and monitor notices are selected on the root window
  bool displaysChanged_ = false;
  std::vector<DisplayInfo> knownDisplays_;             // the list displays() gave last
  std::chrono::steady_clock::time_point lastLook_{};  // when takeDisplayChange() last looked at it

  PixelRect area_;
  bool withCursor_ = false;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  XImage* band_ = nullptr;  // a header over rows of image_'s memory, for grabbing changed rows only
  // Rows of the area changed since the last grab (top inclusive, bottom exclusive).
  int dirtyTop_ = 0, dirtyBottom_ = 0;
  bool fullGrab_ = true;
  // Rows of the image that hold the pointer drawn by the last grab: fetched again by the next one.
  int cursorTop_ = 0, cursorBottom_ = 0;
  Damage damage_ = 0;
  XserverRegion damaged_ = 0;
  int pointerX_ = -1, pointerY_ = -1;
  bool cursorChanged_ = false;
  bool rawMotion_ = false;  // pointer motion arrives as XI_RawMotion events on the root window

  // The watch thread and its hand-shake with process().
  std::thread watcher_;
  int wakeFd_ = -1;
  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  uint64_t activity_ = 0, processed_ = 0;
  bool stopWatching_ = false;
};

}  // namespace td::platform
