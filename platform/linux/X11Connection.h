#pragma once
// One connection to the X server named by DISPLAY. Xlib's default handlers end the process on
// any protocol error or a lost connection; a connection opened here reports both instead, so
// that the host keeps serving when the X server goes away or a request is refused.
//
// A lost connection is dead for good: its owner checks lost() before every use and calls nothing
// on it any more but the destructor, which closes the socket before Xlib frees its memory, so
// nothing can reach (or wait for) a server through it. Xlib's I/O-error path leaves the display
// locked for the exit it expects; the connection gives that lock back on the thread that took it,
// so that the destructor (or any other thread) never waits for it.
//
// Threading: a connection is used by one thread (or serial queue) at a time; the destructor may
// run on another thread once that one has stopped using it. lost() and lostReason() may be read
// from any thread. The loss watcher is set and cleared from any thread and runs on the thread
// that met the loss.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace td::platform {

class X11Connection {
 public:
  // Opens the display named by DISPLAY. Throws std::runtime_error with a sentence that says why
  // (DISPLAY not set, or the server could not be reached). A connection opened with
  // reportLoss false does not tell the loss watcher when it breaks.
  static std::unique_ptr<X11Connection> open(bool reportLoss = true);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }
  // True once the connection to the server has broken: nothing may be called on it any more.
  bool lost() const { return lost_.load(); }
  std::string lostReason() const;

  // Called with the display's name whenever a connection (opened with reportLoss) breaks, on the
  // thread that met the loss; it must return quickly and must not use X. Empty to clear; once
  // this returns, the previous watcher is not running and won't run again.
  static void watchLosses(std::function<void(const std::string& name)> watcher);
  // How many connections (opened with reportLoss) have broken so far in this process.
  static uint64_t losses();
  // Reads what the server sent, without waiting: a connection whose server went away while it was
  // not used is found lost. True while it is not lost.
  bool stillThere();

  // Runs fn and reports whether the server answered any request it made with an error
  // (the request is synchronised first, so errors of fn's own requests are caught).
  // False without running fn when the connection is lost.
  template <class Fn>
  bool succeeds(Fn&& fn) {
    if (lost()) return false;
    beginErrorTrap();
    fn();
    return endErrorTrap();
  }

 private:
  X11Connection(Display* display, std::string name, bool reportLoss);
  void beginErrorTrap();
  bool endErrorTrap();
  static void onExit(Display*, void* self);

  Display* display_;
  std::string name_;
  const bool reportLoss_;
  std::atomic<bool> lost_{false};
};

}  // namespace td::platform
