#include "platform/linux/X11DisplayWatch.h"

#include <pthread.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/linux/X11Connection.h"

namespace td::platform {

std::unique_ptr<DisplayWatch> makeDisplayWatch() { return std::make_unique<X11DisplayWatch>(); }

X11DisplayWatch::X11DisplayWatch(std::chrono::milliseconds retry) : retry_(retry) {}

X11DisplayWatch::~X11DisplayWatch() {
  if (!thread_.joinable()) return;
  X11Connection::watchLosses({});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void X11DisplayWatch::start() {
  if (thread_.joinable()) return;
  X11Connection::watchLosses([this](const std::string& display) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lossReported_ = true;
      lostDisplay_ = display;
    }
    wake_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
}

bool X11DisplayWatch::reachable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // A bare XCB connection that got the server's setup: the display is there. Not Xlib, whose
  // XOpenDisplay would take a server that goes away again during the try for a fatal error.
  xcb_connection_t* connection = xcb_connect(name, nullptr);
  const bool connected = !xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  return connected;
}

bool X11DisplayWatch::pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, retry_, [this] { return stopping_; });
  return !stopping_;
}

void X11DisplayWatch::run() {
  pthread_setname_np(pthread_self(), "tdhost.display");
  for (;;) {
    std::string display;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || lossReported_; });
      if (stopping_) return;
      display = lostDisplay_;
    }
    bool gone = false;
    while (!reachable()) {
      if (!gone && onGone) onGone(display);
      gone = true;
      if (!pause()) return;
    }
    {
      // Connections to the server that went away may report their loss only now, when they are
      // next used: that loss is over already.
      std::lock_guard<std::mutex> lock(mutex_);
      lossReported_ = false;
    }
    if (onBack) onBack(display, gone);
  }
}

}  // namespace td::platform
