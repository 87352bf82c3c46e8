#include "platform/linux/X11Connection.h"

#include <sys/socket.h>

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

std::mutex watcherMutex;
std::function<void(const std::string&)> lossWatcher;
std::atomic<uint64_t> lossCount{0};

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(bool reportLoss) {
  installHandlers();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) throw std::runtime_error("no X display (DISPLAY is not set)");
  Display* display = XOpenDisplay(name);
  if (!display) throw std::runtime_error(std::string("cannot open X display \"") + name + "\"");
  return std::unique_ptr<X11Connection>(new X11Connection(display, name, reportLoss));
}

X11Connection::X11Connection(Display* display, std::string name, bool reportLoss)
    : display_(display), name_(std::move(name)), reportLoss_(reportLoss) {
  XSetIOErrorExitHandler(display_, onExit, this);
}

X11Connection::~X11Connection() {
  if (lost()) {
    // Whatever Xlib does while it frees the display, not one byte more goes to a server, and no
    // read can wait for one. After the I/O error Xlib neither sends nor waits for replies anyway.
    shutdown(ConnectionNumber(display_), SHUT_RDWR);
  }
  XCloseDisplay(display_);
}

void X11Connection::watchLosses(std::function<void(const std::string& name)> watcher) {
  std::lock_guard<std::mutex> lock(watcherMutex);
  lossWatcher = std::move(watcher);
}

void X11Connection::onExit(Display* display, void* self) {
  auto* connection = static_cast<X11Connection*>(self);
  const bool first = !connection->lost_.exchange(true);
  // Xlib's I/O-error path takes the display's user lock (XLockDisplay) for the exit it expects and
  // keeps it when this handler returns: any other thread that touched the display afterwards, even
  // XCloseDisplay, would wait for it forever. This is the thread that holds it: give it back. Xlib
  // runs this path again for each later call on the broken display, taking the lock again each
  // time, so it is given back each time.
  XUnlockDisplay(display);
  if (!first || !connection->reportLoss_) return;
  lossCount.fetch_add(1);
  std::lock_guard<std::mutex> lock(watcherMutex);
  if (lossWatcher) lossWatcher(connection->name_);
}

uint64_t X11Connection::losses() { return lossCount.load(); }

bool X11Connection::stillThere() {
  if (!lost()) XEventsQueued(display_, QueuedAfterReading);
  return !lost();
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
