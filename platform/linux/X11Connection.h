#pragma once
// One connection to the X server named by DISPLAY. Xlib's default handlers end the process on
// any protocol error or a lost connection; a connection opened here reports both instead, so
// that the host keeps serving when the X server goes away or a request is refused.
//
// Threading: a connection is used by one thread (or serial queue) at a time. lost() and
// lastError() may be read from any thread.
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace td::platform {

class X11Connection {
 public:
  // Opens the display named by DISPLAY. Throws std::runtime_error with a sentence that says why
  // (DISPLAY not set, or the server could not be reached).
  static std::unique_ptr<X11Connection> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }
  // True once the connection to the server has broken; every later Xlib call is a no-op.
  bool lost() const { return lost_.load(); }
  std::string lostReason() const;

  // Runs fn and reports whether the server answered any request it made with an error
  // (the request is synchronised first, so errors of fn's own requests are caught).
  template <class Fn>
  bool succeeds(Fn&& fn) {
    beginErrorTrap();
    fn();
    return endErrorTrap();
  }

 private:
  X11Connection(Display* display, std::string name);
  void beginErrorTrap();
  bool endErrorTrap();
  static void onExit(Display*, void* self);

  Display* display_;
  std::string name_;
  std::atomic<bool> lost_{false};
};

}  // namespace td::platform
