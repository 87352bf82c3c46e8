#pragma once
// Follows the system's mouse cursor for the viewers, who draw the pointer themselves: polls the
// current cursor 20 times a second and, whenever its picture or hot spot changes, produces a
// CursorShape with the picture as a PNG at twice the point size.
//
// Threading: main thread only (start, stop, current, the poll and onChange).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TDCore/MainQueue.h"
#include "TDCore/Messages.h"
#include "platform/CursorSource.h"

namespace td {

class CursorWatcher {
 public:
  // screenWidth: width of the streamed display in points (the frame source's bounds).
  explicit CursorWatcher(std::function<double()> screenWidth);
  CursorWatcher(std::function<double()> screenWidth, std::unique_ptr<platform::CursorSource> source);
  ~CursorWatcher();
  CursorWatcher(const CursorWatcher&) = delete;
  CursorWatcher& operator=(const CursorWatcher&) = delete;

  std::function<void(const CursorShape&)> onChange;

  // Begins polling (the first poll comes at once); does nothing while already polling.
  void start();
  // Stops polling; the last shape and the change test's memory are kept.
  void stop();
  std::optional<CursorShape> current() const { return current_; }

  // The cursor drawn into a bitmap of twice its point size, as PNG bytes; nothing on failure.
  static std::optional<std::string> renderPng(const platform::CursorImage& image);

 private:
  void poll();

  std::function<double()> screenWidth_;
  std::unique_ptr<platform::CursorSource> source_;
  std::optional<CursorShape> current_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<platform::CursorImage> lastImage_;  // the last bitmap looked at (it skips unchanged ones)
  std::string lastPng_;
  double lastHotX_ = -1, lastHotY_ = -1;
  std::shared_ptr<CursorWatcher*> self_;  // lets queued work find out that the watcher is gone
};

}  // namespace td
