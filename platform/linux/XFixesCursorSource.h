#pragma once
// CursorSource on X11: the XFixes cursor image of the display named by DISPLAY (one point is one
// pixel). Connects on first use and again, at most every few seconds, after a failure or a lost
// connection, so a host without an X display asks nothing of anyone. Nothing is asked of a lost
// connection.
//
// Threading: used from one thread (the main thread).
#include <cstdint>

#include "platform/CursorSource.h"
#include "platform/linux/X11Connection.h"

namespace td::platform {

class XFixesCursorSource : public CursorSource {
 public:
  std::optional<CursorImage> current() override;

 private:
  bool connect();

  std::unique_ptr<X11Connection> connection_;
  int64_t nextAttemptMs_ = 0;
  uint64_t lossesSeen_ = 0;  // X11Connection::losses() when the connection was last known good
};

}  // namespace td::platform
