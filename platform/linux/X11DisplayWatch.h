#pragma once
// DisplayWatch on X11: every X11Connection that breaks tells the watch (X11Connection::
// watchLosses); the watch's thread then tries to connect to the display named by DISPLAY, at once
// and then every retry interval until it can.
//
// Threading: start and the destructor on the owner's thread; the rest on the thread
// "tdhost.display", which the destructor stops and joins. Only one watch is started at a time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/DisplayWatch.h"

namespace td::platform {

class X11DisplayWatch : public DisplayWatch {
 public:
  explicit X11DisplayWatch(std::chrono::milliseconds retry = std::chrono::milliseconds(1500));
  ~X11DisplayWatch() override;
  X11DisplayWatch(const X11DisplayWatch&) = delete;
  X11DisplayWatch& operator=(const X11DisplayWatch&) = delete;

  void start() override;

 private:
  void run();
  // Waits for the retry interval; false when the watch is stopping.
  bool pause();
  static bool reachable();

  const std::chrono::milliseconds retry_;
  std::thread thread_;
  std::mutex mutex_;  // guards the three below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool lossReported_ = false;
  std::string lostDisplay_;
};

}  // namespace td::platform
