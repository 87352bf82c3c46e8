#pragma once
// The tray agent: supervises tdhost, shows its state and the viewer count in the tray menu,
// registers the login item, offers the move into ~/Applications and keeps itself up to date.
//
// Main thread only: GTK callbacks, the host's onChange, the SIGTERM handler, timers and the results
// of background work (viewer count, update check and download, posted back through the main
// queue) all run there. Create with std::make_shared: callbacks and timers hold it weakly.
#include "HostProcess.h"
#include "TDCore/MainQueue.h"
#include "TDCore/Updater.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace td {

class Desktop;
class TrayMenu;

class AgentDelegate : public std::enable_shared_from_this<AgentDelegate> {
 public:
  explicit AgentDelegate(const AppBundle& bundle);
  ~AgentDelegate();

  // The launch sequence: log, move offer, login item, tray menu, SIGTERM, host, update schedule.
  void applicationDidFinishLaunching();
  // Quits through the one orderly path (Quit item, SIGTERM, relaunch after an update).
  [[noreturn]] void terminate();

  void refresh();
  void menuWillOpen();
  // Reads the viewer count and shows it (menu line and icon); at most one read at a time.
  void updateViewers();
  void showLog();
  void checkNow() { checkForUpdate(true); }
  void checkForUpdate(bool manual);

 private:
  void applicationWillTerminate();
  void installWhenIdle(std::filesystem::path app, UpdateFeed feed);
  void logMenu();
  void showViewers(std::optional<int64_t> count);
  void showLogInWindow();
  std::filesystem::path icon(bool viewing) const;

  AppBundle bundle_;
  std::shared_ptr<HostProcess> host_;
  std::shared_ptr<const Updater> updater_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<TrayMenu> menu_;
  int statusLine_ = -1, viewersLine_ = -1, updateLine_ = -1;
  std::optional<UpdateFeed> pending_;
  bool installing_ = false;
  bool countingViewers_ = false;
  std::unique_ptr<RepeatingTimer> viewersTimer_;
  unsigned sigterm_ = 0;
  std::unique_ptr<RepeatingTimer> updateTimer_;
};

}  // namespace td
