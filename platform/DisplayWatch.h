#pragma once
// Notices that the display server went away (a logout, a display-manager restart, a crash) and
// when the same display can be reached again, so that the host keeps running through it and
// serves again afterwards. It costs nothing while the display is there: it only looks when a
// connection to the display broke, and then tries to connect about every second and a half
// until it can.
//
// Threading: start and the destructor on the owner's thread; onGone and onBack run on the
// watch's own thread, which the destructor stops and joins. Set the callbacks before start.
#include <functional>
#include <memory>
#include <string>

namespace td::platform {

class DisplayWatch {
 public:
  virtual ~DisplayWatch() = default;

  // A connection to the display broke and the display cannot be reached now.
  std::function<void(const std::string& display)> onGone;
  // After a connection broke, the display can be reached: again after onGone (wasGone), or at
  // once (only that connection broke). Clients that lost their connection may connect anew.
  std::function<void(const std::string& display, bool wasGone)> onBack;

  virtual void start() = 0;
};

// The platform's watch. Never fails.
std::unique_ptr<DisplayWatch> makeDisplayWatch();

}  // namespace td::platform
