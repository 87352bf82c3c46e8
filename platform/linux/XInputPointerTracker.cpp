/*
 * Reports pointer positions through onMove from a thread that sleeps until X or the owner wakes
 * it. start() launches that thread last, so run() finds the connection, opcode_ and interval
 * ready. There readEvents() reduces motion to a flag, and query() fetches the position once the
 * interval allows. refresh() and the destructor set a flag under mutex_, then ring wake_ to end
 * the poll.
 */
#include "platform/linux/XInputPointerTracker.h"

#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <climits>

#include "TDCore/Clock.h"

namespace td::platform {

std::unique_ptr<PointerTracker> makePointerTracker() { return std::make_unique<XInputPointerTracker>(); }

XInputPointerTracker::~XInputPointerTracker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.ring();
  if (thread_.joinable()) thread_.join();
}

std::string XInputPointerTracker::start(std::chrono::milliseconds minInterval) {
  // Once a thread has been started, another call changes nothing, not even the interval.
  if (thread_.joinable()) return {};
  try {
    connection_ = X11Connection::open();
  } catch (const std::exception& error) {
    return error.what();
  }
  Display* display = connection_->display();
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode_, &event, &error))
    return "the X server has no XInput extension";
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2)
    return "the X server's XInput extension is older than version 2";
  if (!wake_.valid()) return "cannot create an event descriptor";

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  bool selected = connection_->succeeds([&] { XISelectEvents(display, DefaultRootWindow(display), &mask, 1); });
  if (!selected) return "the X server refused pointer motion events";
  intervalNs_ = std::chrono::nanoseconds(minInterval).count();
  thread_ = std::thread([this] { run(); });
  return {};
}

void XInputPointerTracker::refresh() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshWanted_ = true;
  }
  wake_.ring();
}

void XInputPointerTracker::run() {
  pthread_setname_np(pthread_self(), "tdhost.pointer");
  Display* display = connection_->display();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  query();  // where the pointer is to begin with
  int64_t lastQueryAt = monotonicNs();
  bool moved = false;  // a motion came since the last query
  for (;;) {
    if (readEvents()) moved = true;
    // A lost connection ends the thread for good; the destructor still joins it.
    if (connection_->lost()) return;
    const int64_t now = monotonicNs();
    int timeoutMs = -1;
    if (moved) {
      const int64_t wait = lastQueryAt + intervalNs_ - now;
      if (wait <= 0) {
        query();
        lastQueryAt = now;
        moved = false;
        continue;  // the reply's wait may have read events into Xlib's queue, which poll() cannot see
      } else {
        // Rounded up to whole milliseconds: 2,300,000 ns left gives 3. Rounding down would wake
        // too early, and a remainder under 1 ms would make poll() return at once and the loop
        // spin.
        timeoutMs = int(std::clamp<int64_t>((wait + 999'999) / 1'000'000, 1, INT_MAX));
      }
    }
    // A signal can interrupt poll(); the next pass works out the timeout afresh.
    if (poll(fds, 2, timeoutMs) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // Drained before the flags are read: a flag set after that read comes with a new ring, which
      // ends the next poll.
      wake_.drain();
      bool refresh = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        std::swap(refresh, refreshWanted_);
      }
      // A refresh counts as motion, so it keeps to the interval too, and several before one
      // wake-up become a single query.
      if (refresh) moved = true;
    }
  }
}

bool XInputPointerTracker::readEvents() {
  Display* display = connection_->display();
  bool moved = false;
  while (!connection_->lost() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Only the kind of event matters; its data (relative device motion) is not read.
    if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_ &&
        event.xcookie.evtype == XI_RawMotion)
      moved = true;
  }
  return moved;
}

void XInputPointerTracker::query() {
  if (connection_->lost()) return;
  Display* display = connection_->display();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int buttons = 0;
  // False when the pointer is on another screen of the display: its position there does not count.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &buttons))
    return;
  PointerPosition position{rootX, rootY};
  // Motion need not change the position, for instance against a screen edge, so repeats are
  // dropped. last_ starts empty, which lets the first position through.
  if (last_ == position) return;
  last_ = position;
  if (onMove) onMove(position);
}

}  // namespace td::platform
