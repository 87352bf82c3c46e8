#include "platform/linux/X11Connection.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace td::platform {

namespace {

// Error code of the last protocol error seen by this thread while an error trap was open.
thread_local int trappedError = 0;

int recordError(Display*, XErrorEvent* event) {
  trappedError = event->error_code;
  return 0;  // never fatal: the caller looks at the result of its own request
}

int ignoreIOError(Display*) { return 0; }  // the per-connection exit handler does the reporting

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(ignoreIOError);
  });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open() {
  installHandlers();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) throw std::runtime_error("no X display (DISPLAY is not set)");
  Display* display = XOpenDisplay(name);
  if (!display) throw std::runtime_error(std::string("cannot open X display \"") + name + "\"");
  return std::unique_ptr<X11Connection>(new X11Connection(display, name));
}

X11Connection::X11Connection(Display* display, std::string name) : display_(display), name_(std::move(name)) {
  XSetIOErrorExitHandler(display_, onExit, this);
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

void X11Connection::onExit(Display*, void* self) {
  // Returning (instead of exiting) leaves the Display marked as broken: later calls fail fast.
  static_cast<X11Connection*>(self)->lost_.store(true);
}

std::string X11Connection::lostReason() const {
  return "the connection to X display " + name_ + " was lost";
}

void X11Connection::beginErrorTrap() {
  XSync(display_, False);
  trappedError = 0;
}

bool X11Connection::endErrorTrap() {
  XSync(display_, False);
  return trappedError == 0 && !lost();
}

}  // namespace td::platform
