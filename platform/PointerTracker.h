#pragma once
// Where the system's mouse pointer is, reported when it moves, for the cursor watcher (tdhost).
// A back end per platform implements it (X11: XInput2 raw motion). A pointer that stays still
// costs nothing: the tracker waits for the display server's motion reports and never polls.
//
// Threading: start, refresh and the destructor are called from one thread (the main queue);
// onMove runs on the tracker's own thread and must be set before start().
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace td::platform {

// A position in global pixels of the desktop (origin at its top-left corner).
struct PointerPosition {
  int x = 0, y = 0;
  bool operator==(const PointerPosition&) const = default;
};

class PointerTracker {
 public:
  virtual ~PointerTracker() = default;

  // The pointer's position, once at start and then whenever it changed; while the pointer moves,
  // at most once per minInterval (the last position of a movement always comes).
  std::function<void(PointerPosition)> onMove;

  // Connects and starts following the pointer; an error sentence when it cannot be followed.
  virtual std::string start(std::chrono::milliseconds minInterval) = 0;
  // Asks for the position again now (the pointer may have moved without a motion report, as when
  // the screen changed size); onMove runs only if it changed.
  virtual void refresh() = 0;
};

// The platform's tracker. Never fails: without a display server, start() says why.
std::unique_ptr<PointerTracker> makePointerTracker();

}  // namespace td::platform
