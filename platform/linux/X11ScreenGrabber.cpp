#include "platform/linux/X11ScreenGrabber.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace td::platform {

namespace {
// With the cursor drawn: how often the pointer is looked at without any event. Raw motion events
// report real and XTest motion; this slow look catches what they miss (a client warping the
// pointer). Without raw motion events the pointer is looked at about 60 times a second.
constexpr int kPointerLookMs = 250;
constexpr int kPointerPollMs = 16;
// How often the monitor list is looked at for changes that come without an event.
constexpr int kMonitorLookMs = 250;
}  // namespace

std::unique_ptr<ScreenGrabber> connectScreenGrabber() {
  return std::make_unique<X11ScreenGrabber>(X11Connection::open());
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)), display_(connection_->display()), root_(DefaultRootWindow(display_)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display_, &eventBase, &errorBase) && XRRQueryVersion(display_, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5)))
    randrEventBase_ = eventBase;
}

X11ScreenGrabber::~X11ScreenGrabber() {
  unwatch();
  release();
  if (randrEventBase_ >= 0 && randrSelected_ && !connection_->lost()) XRRSelectInput(display_, root_, 0);
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::vector<DisplayInfo> X11ScreenGrabber::displays() {
  std::vector<DisplayInfo> result;
  if (connection_->lost()) return knownDisplays_;  // nothing to ask; lostReason() says why
  if (randrEventBase_ >= 0) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    for (int i = 0; i < count; ++i) {
      char* name = monitors[i].name ? XGetAtomName(display_, monitors[i].name) : nullptr;
      result.push_back({Rect{double(monitors[i].x), double(monitors[i].y), double(monitors[i].width),
                             double(monitors[i].height)},
                        1.0, name ? name : ""});
      if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (result.empty()) {
    // No monitor list: the whole screen is the one display.
    const auto [width, height] = screenSize();
    result.push_back({Rect{0, 0, double(width), double(height)}, 1.0, "screen"});
  }
  knownDisplays_ = result;
  return result;
}

std::pair<int, int> X11ScreenGrabber::screenSize() {
  // Asked of the server: Xlib's own idea of the screen size (DisplayWidth) only follows once
  // process() has read the size-change notices, while the monitor list is always the server's
  // current one. Planning from one and cutting to the other is how an area gets larger than the
  // image grabbed for it.
  Window rootReturn = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display_, root_, &rootReturn, &x, &y, &width, &height, &border, &depth)) {
    const int screen = DefaultScreen(display_);
    return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }
  return {int(width), int(height)};
}

void X11ScreenGrabber::release() {
  // On a lost connection only this side's memory is let go: the server's resources went with it.
  const bool server = !connection_->lost();
  if (rawMotion_ && server) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask none{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(display_, root_, &none, 1);
  }
  rawMotion_ = false;
  if (damage_ && server) XDamageDestroy(display_, damage_);
  if (damaged_ && server) XFixesDestroyRegion(display_, damaged_);
  damage_ = 0;
  damaged_ = 0;
  if (band_) {
    band_->data = nullptr;
    XDestroyImage(band_);
    band_ = nullptr;
  }
  if (image_) {
    if (server) {
      XShmDetach(display_, &shm_);
      XSync(display_, False);
    }
    XDestroyImage(image_);  // frees the XImage only: data belongs to the segment
    image_ = nullptr;
  }
  if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  shm_ = {};
}

PixelRect X11ScreenGrabber::begin(const PixelRect& requested, bool withCursor) {
  release();
  if (connection_->lost()) throw std::runtime_error(connection_->lostReason());
  int screen = DefaultScreen(display_);
  // Size changes from here on are reported (selected before the size is read, so that none is
  // missed in between); the selection stays for the grabber's life.
  if (randrEventBase_ >= 0 && !randrSelected_) {
    XRRSelectInput(display_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    randrSelected_ = true;
  }
  // Keep the area on the screen as it is now.
  const auto [screenWidth, screenHeight] = screenSize();
  PixelRect area = requested;
  area.x = std::clamp(area.x, 0, screenWidth);
  area.y = std::clamp(area.y, 0, screenHeight);
  area.width = std::min(area.width, screenWidth - area.x);
  area.height = std::min(area.height, screenHeight - area.y);
  if (area.width <= 0 || area.height <= 0) throw std::runtime_error("the display lies outside the X screen");
  area_ = area;
  withCursor_ = withCursor;

  if (!XShmQueryExtension(display_)) throw std::runtime_error("the X server has no MIT-SHM extension");
  int damageError = 0, major = 1, minor = 1;
  if (!XDamageQueryExtension(display_, &damageEventBase_, &damageError) ||
      !XDamageQueryVersion(display_, &major, &minor))
    throw std::runtime_error("the X server has no DAMAGE extension");
  int fixesError = 0;
  hasFixes_ = XFixesQueryExtension(display_, &fixesEventBase_, &fixesError);
  major = 5, minor = 0;
  if (!hasFixes_ || !XFixesQueryVersion(display_, &major, &minor) || major < 2)
    throw std::runtime_error("the X server has no XFIXES extension");

  image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                           nullptr, &shm_, unsigned(area.width), unsigned(area.height));
  if (!image_) throw std::runtime_error("could not create a shared-memory image");
  if (image_->bits_per_pixel != 32) {
    XDestroyImage(image_);
    image_ = nullptr;
    throw std::runtime_error("the X screen is not 32 bits per pixel");
  }
  shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(image_->height), IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    XDestroyImage(image_);
    image_ = nullptr;
    throw std::runtime_error("could not allocate shared memory for the screen image");
  }
  shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  shm_.readOnly = False;
  bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) &&
                  connection_->succeeds([&] { XShmAttach(display_, &shm_); });
  shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
  if (!attached) {
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) shm_.shmaddr = nullptr;
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = {};
    throw std::runtime_error("the X server could not attach the shared-memory image (is it on another machine?)");
  }

  band_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                          image_->data, &shm_, unsigned(area.width), unsigned(area.height));
  fullGrab_ = true;
  dirtyTop_ = dirtyBottom_ = 0;
  cursorTop_ = cursorBottom_ = 0;

  // One notice each time the damaged region goes from empty to non-empty; process() empties it.
  damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
  damaged_ = XFixesCreateRegion(display_, nullptr, 0);
  XFixesSelectCursorInput(display_, root_, withCursor ? XFixesDisplayCursorNotifyMask : 0);
  if (withCursor) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(display_, &major, &minor) == Success && major >= 2) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
      rawMotion_ = connection_->succeeds([&] { XISelectEvents(display_, root_, &mask, 1); });
    }
  }
  pointerX_ = pointerY_ = -1;
  XSync(display_, False);
  return area_;
}

bool X11ScreenGrabber::pointerMoved() {
  if (connection_->lost()) return false;
  Window rootReturn, child;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) return false;
  if (x == pointerX_ && y == pointerY_) return false;
  auto inside = [&](int px, int py) {
    // Generous margin: a pointer just outside may still have its image inside.
    return px > area_.x - 64 && py > area_.y - 64 && px < area_.x + area_.width + 64 && py < area_.y + area_.height + 64;
  };
  bool relevant = inside(x, y) || inside(pointerX_, pointerY_);
  pointerX_ = x;
  pointerY_ = y;
  return relevant;
}

bool X11ScreenGrabber::process() {
  bool changed = false;
  if (!connection_->lost() && damage_) {
    bool damaged = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == damageEventBase_ + XDamageNotify)
        damaged = true;
      else if (event.type == fixesEventBase_ + XFixesCursorNotify)
        cursorChanged_ = true;
      else if (randrEventBase_ >= 0 && (event.type == randrEventBase_ + RRScreenChangeNotify ||
                                        event.type == randrEventBase_ + RRNotify)) {
        XRRUpdateConfiguration(&event);  // Xlib's idea of the screen size follows
        displaysChanged_ = true;
      }
      // XI_RawMotion (GenericEvent of the XInput extension) needs no handling: the pointer is
      // looked at below on every pass.
    }
    if (damaged && !connection_->lost()) {
      XDamageSubtract(display_, damage_, None, damaged_);
      int count = 0;
      XRectangle bounds;
      XRectangle* rects = XFixesFetchRegionAndBounds(display_, damaged_, &count, &bounds);
      for (int i = 0; i < count; ++i) {
        const XRectangle& r = rects[i];
        if (r.x < area_.x + area_.width && r.x + r.width > area_.x && r.y < area_.y + area_.height &&
            r.y + r.height > area_.y) {
          int top = std::max(0, r.y - area_.y), bottom = std::min(area_.height, r.y + r.height - area_.y);
          if (dirtyTop_ >= dirtyBottom_) {
            dirtyTop_ = top;
            dirtyBottom_ = bottom;
          } else {
            dirtyTop_ = std::min(dirtyTop_, top);
            dirtyBottom_ = std::max(dirtyBottom_, bottom);
          }
          changed = true;
        }
      }
      if (rects) XFree(rects);
    }
    if (withCursor_ && !connection_->lost()) {
      if (pointerMoved()) changed = true;
      if (cursorChanged_) {
        cursorChanged_ = false;
        changed = true;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    processed_ = activity_;
  }
  watchCv_.notify_all();
  // The round trips above may have read new events into Xlib's queue, where poll() cannot see them.
  if (!connection_->lost() && XEventsQueued(display_, QueuedAlready) > 0) wakeWatcher();
  return changed && !connection_->lost();
}

bool X11ScreenGrabber::takeDisplayChange() {
  if (displaysChanged_) {
    displaysChanged_ = false;
    return true;
  }
  // Monitors that clients define (RandR 1.5, as "xrandr --setmonitor" does) come and go without
  // any event: look at the list again, at most every kMonitorLookMs.
  const auto now = std::chrono::steady_clock::now();
  if (randrEventBase_ < 0 || connection_->lost() || now - lastLook_ < std::chrono::milliseconds(kMonitorLookMs))
    return false;
  lastLook_ = now;
  const std::vector<DisplayInfo> before = knownDisplays_;
  return displays() != before;
}

std::pair<int, int> X11ScreenGrabber::composeCursor() {
  if (connection_->lost()) return {0, 0};
  XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
  if (!cursor) return {0, 0};
  int left = cursor->x - cursor->xhot - area_.x;
  int top = cursor->y - cursor->yhot - area_.y;
  for (int row = 0; row < cursor->height; ++row) {
    int y = top + row;
    if (y < 0 || y >= area_.height) continue;
    auto* line = reinterpret_cast<uint8_t*>(image_->data) + size_t(y) * size_t(image_->bytes_per_line);
    for (int col = 0; col < cursor->width; ++col) {
      int x = left + col;
      if (x < 0 || x >= area_.width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      uint32_t p = uint32_t(cursor->pixels[size_t(row) * cursor->width + col]);
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = line + size_t(x) * 4;
      uint32_t keep = 255 - a;
      d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + (d[0] * keep + 127) / 255));
      d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * keep + 127) / 255));
      d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * keep + 127) / 255));
      d[3] = 255;
    }
  }
  const int drawnTop = std::clamp(top, 0, area_.height);
  const int drawnBottom = std::clamp(top + int(cursor->height), 0, area_.height);
  XFree(cursor);
  return {drawnTop, drawnBottom};
}

GrabbedImage X11ScreenGrabber::grab() {
  if (!image_ || connection_->lost()) return {};
  // The image keeps the last picture, so only the rows that changed since need fetching, and the
  // rows where the pointer was drawn into it (they get the screen's pixels back).
  int top = dirtyTop_, bottom = dirtyBottom_;
  auto merge = [&](int t, int b) {
    if (t >= b) return;
    if (top >= bottom) {
      top = t;
      bottom = b;
    } else {
      top = std::min(top, t);
      bottom = std::max(bottom, b);
    }
  };
  if (withCursor_) merge(cursorTop_, cursorBottom_);
  const bool whole = fullGrab_ || !band_;
  bool ok = true;
  if (whole) {
    ok = XShmGetImage(display_, root_, image_, area_.x, area_.y, AllPlanes);
    top = 0;
    bottom = area_.height;
  } else if (top < bottom) {
    band_->data = image_->data + size_t(top) * size_t(image_->bytes_per_line);
    band_->height = bottom - top;
    ok = XShmGetImage(display_, root_, band_, area_.x, area_.y + top, AllPlanes);
  }
  if (!ok || connection_->lost()) {
    fullGrab_ = true;  // the image may be partly stale now
    // The usual cause is a screen that shrank under the area before its notice was read: the
    // owner looks at the displays again and begins anew at their new size.
    displaysChanged_ = true;
    return {};
  }
  fullGrab_ = false;
  dirtyTop_ = dirtyBottom_ = 0;
  cursorTop_ = cursorBottom_ = 0;
  if (withCursor_) {
    auto [drawnTop, drawnBottom] = composeCursor();
    cursorTop_ = drawnTop;
    cursorBottom_ = drawnBottom;
    merge(drawnTop, drawnBottom);
  }
  // Replies may have brought events along into Xlib's queue, where poll() cannot see them.
  if (!connection_->lost() && XEventsQueued(display_, QueuedAlready) > 0) wakeWatcher();
  GrabbedImage grabbed{reinterpret_cast<const uint8_t*>(image_->data), image_->bytes_per_line, area_};
  grabbed.changedTop = top < bottom ? top : 0;
  grabbed.changedBottom = top < bottom ? bottom : 0;
  return grabbed;
}

void X11ScreenGrabber::wakeWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void X11ScreenGrabber::watch(std::function<void()> onActivity) {
  unwatch();
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    stopWatching_ = false;
    activity_ = processed_ = 0;
  }
  watcher_ = std::thread([this, onActivity = std::move(onActivity)] { watchLoop(onActivity); });
}

void X11ScreenGrabber::unwatch() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    stopWatching_ = true;
  }
  watchCv_.notify_all();
  wakeWatcher();
  watcher_.join();
}

void X11ScreenGrabber::watchLoop(std::function<void()> onActivity) {
  const int fd = ConnectionNumber(display_);
  // With the cursor drawn, look at the pointer now and then even without events.
  const int timeoutMs = !withCursor_ ? -1 : rawMotion_ ? kPointerLookMs : kPointerPollMs;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof count);
    }
    std::unique_lock<std::mutex> lock(watchMutex_);
    if (stopWatching_) break;
    uint64_t mine = ++activity_;
    lock.unlock();
    onActivity();
    lock.lock();
    // Wait until the owner has read the connection, so that poll() does not report the same
    // data again; the timeout only guards against a lost hand-over.
    watchCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopWatching_ || processed_ >= mine; });
    if (stopWatching_) break;
    if (connection_->lost()) break;  // nothing more will come; process() has reported it
  }
}

std::optional<std::string> X11ScreenGrabber::lostReason() const {
  if (connection_->lost()) return connection_->lostReason();
  return std::nullopt;
}

}  // namespace td::platform
