#pragma once
// PointerTracker on X11, on a connection and thread of its own. XInput2 raw motion events,
// selected on the root window for all master pointers, say that a pointer moved, wherever it is
// and whichever window has it; the position itself is then asked for with XQueryPointer: at once
// for the first motion after a pause, then at most once per interval while motion goes on, and
// once after the last motion. Between motions the thread sleeps in poll(2).
//
// Threading: start, refresh and the destructor on the owner's thread; everything X11 on the
// thread "tdhost.pointer", which the destructor stops and joins. onMove runs there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/PointerTracker.h"
#include "platform/linux/EventFd.h"
#include "platform/linux/X11Connection.h"

namespace td::platform {

class XInputPointerTracker : public PointerTracker {
 public:
  XInputPointerTracker() = default;
  ~XInputPointerTracker() override;
  XInputPointerTracker(const XInputPointerTracker&) = delete;
  XInputPointerTracker& operator=(const XInputPointerTracker&) = delete;

  std::string start(std::chrono::milliseconds minInterval) override;
  void refresh() override;

 private:
  void run();
  // Reads the events waiting; true when one was a pointer motion.
  bool readEvents();
  void query();

  std::unique_ptr<X11Connection> connection_;
  EventFd wake_;
  std::thread thread_;
  int64_t intervalNs_ = 0;

  std::mutex mutex_;  // guards the two below, set from the owner's thread
  bool stopping_ = false;
  bool refreshWanted_ = false;

  // On the pointer thread:
  int opcode_ = 0;  // XInputExtension's major opcode
  std::optional<PointerPosition> last_;
};

}  // namespace td::platform
