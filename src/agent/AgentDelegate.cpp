/*
 * Ties the tray menu, the host process and the updater together on the main thread. Launch builds
 * the menu before it starts the host and the timers, because the later callbacks write into menu
 * lines by their stored ids. From then on, host changes, menu openings and timers refresh the
 * status and the viewer count. An update goes through check and download on detached threads, then
 * waits on the main thread until no viewer is counted, stops the host, installs and relaunches.
 * Quitting by menu, signal or relaunch ends in terminate().
 */
#include "AgentDelegate.h"

#include "AgentLog.h"
#include "Desktop.h"
#include "LoginItem.h"
#include "PlatformWords.h"
#include "TrayMenu.h"
#include "ViewerCount.h"
#include "TDCore/AppMover.h"
#include "TDCore/Version.h"

#include <glib-unix.h>
#include <gio/gio.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

namespace td {

namespace {
const char* kAppName = "Tarn Desktop Agent";
constexpr auto kFirstCheck = std::chrono::seconds(15);
constexpr auto kCheckInterval = std::chrono::hours(6);
constexpr auto kIdleRecheck = std::chrono::seconds(60);
// How often the icon follows the viewer count between menu openings (a GET on the loopback).
constexpr auto kViewersInterval = std::chrono::seconds(5);
const char* kIdleDescription = "Tarn Desktop Agent";
const char* kViewingDescription = "Tarn Desktop Agent: someone is viewing this screen";
}  // namespace

AgentDelegate::AgentDelegate(const AppBundle& bundle)
    : bundle_(bundle),
      host_(std::make_shared<HostProcess>(bundle.path())),
      updater_(std::make_shared<Updater>("agent", bundle)),
      desktop_(makeDesktop()) {}

AgentDelegate::~AgentDelegate() {
  if (sigterm_) g_source_remove(sigterm_);
}

void AgentDelegate::applicationDidFinishLaunching() {
  // Callbacks and timers get this weak pointer and lock it when they run. A strong one, stored in
  // an object the delegate owns, would form a cycle and keep the delegate alive.
  std::weak_ptr<AgentDelegate> weak = weak_from_this();

  // 1. Who and where.
  agentLog(std::string(kAppName) + " " + TDVersion::marketing + " (" + std::to_string(updater_->currentBuild) +
           ") at " + bundle_.path().string());

  // 2. Offer the move into ~/Applications (the process ends by itself once a copy was started).
  AppMover::offerMoveIfNeeded(*desktop_);

  // 3. Login item, only for an installed copy.
  if (bundle_.path().string().rfind(AppMover::applicationsFolder().string() + "/", 0) == 0) {
    // The trailing slash in the test above keeps a sibling folder whose name merely starts the
    // same from matching.
    std::string id = updater_->bundleID.empty() ? "TarnDesktopAgent" : updater_->bundleID;
    auto item = makeLoginItem(id, kAppName, bundle_.executableFolder() / "TarnDesktopAgent");
    if (!item->enabled()) {
      try {
        item->registerItem();
        agentLog("registered as a login item");
      } catch (const std::exception& e) {
        // A failed registration is only logged; the launch goes on without the login item.
        agentLog(std::string("couldn't register as a login item: ") + e.what());
      }
    }
  }

  // 4-5. Tray icon and its menu.
  menu_ = makeTrayMenu("TarnDesktopAgent", icon(false), "video-display", kIdleDescription);
  menu_->addItem(std::string(kAppName) + " " + TDVersion::marketing, nullptr);
  statusLine_ = menu_->addItem("Starting\u2026", nullptr);
  viewersLine_ = menu_->addItem("", nullptr);
  // Hidden until showViewers() gets a count, so the empty title isn't seen.
  menu_->setHidden(viewersLine_, true);
  menu_->addSeparator();
  // A copy that a system package installed is updated by the package manager, not by itself.
  updateLine_ = menu_->addItem(bundle_.installedByPackage() ? "Updates come from the package manager" : "Check for Updates", [weak] {
    if (auto self = weak.lock()) self->checkNow();
  });
  menu_->addItem("Show Log", [weak] {
    if (auto self = weak.lock()) self->showLog();
  });
  menu_->addSeparator();
  menu_->addItem("Quit (stop sharing " + std::string(PlatformWords::thisMachine()) + ")", [weak] {
    if (auto self = weak.lock()) self->terminate();
  });
  menu_->onOpen = [weak] {
    if (auto self = weak.lock()) self->menuWillOpen();
  };

  // 6. SIGTERM quits through the same path as the Quit item.
  sigterm_ = g_unix_signal_add(SIGTERM, +[](gpointer data) -> gboolean {
    // GLib runs this from the main loop, not in signal context, so terminate() may log, lock and
    // free memory. The callback receives a single raw pointer, hence the weak_ptr on the heap.
    auto* weakSelf = static_cast<std::weak_ptr<AgentDelegate>*>(data);
    if (auto self = weakSelf->lock()) self->terminate();
    // Keeps the source installed, so sigterm_ stays valid for the g_source_remove() in the
    // destructor.
    return G_SOURCE_CONTINUE;
  }, new std::weak_ptr<AgentDelegate>(weak));

  // 7. The host.
  host_->onChange = [weak] {
    if (auto self = weak.lock()) self->refresh();
  };
  // onChange is set before the start, so even the host's first change reaches refresh().
  host_->start();

  // 8. Update schedule.
  MainQueue::after(kFirstCheck, [weak] {
    if (auto self = weak.lock()) self->checkForUpdate(false);
  });
  // Together with the single check above, automatic checks come 15 seconds after launch and then
  // every 6 hours.
  updateTimer_ = repeating(kCheckInterval, [weak] {
    if (auto self = weak.lock()) self->checkForUpdate(false);
  });

  // The icon tells whether someone is watching.
  viewersTimer_ = repeating(kViewersInterval, [weak] {
    if (auto self = weak.lock()) self->updateViewers();
  });
}

std::filesystem::path AgentDelegate::icon(bool viewing) const {
  return bundle_.resources() / "icons" / (viewing ? "tarn-desktop-viewing-symbolic.svg" : "tarn-desktop-symbolic.svg");
}

void AgentDelegate::applicationWillTerminate() { host_->stop(); }

void AgentDelegate::terminate() {
  // std::exit() doesn't unwind the stack, so the host is stopped explicitly instead of being left
  // to a destructor.
  applicationWillTerminate();
  std::exit(0);
}

void AgentDelegate::refresh() {
  if (!menu_) return;
  menu_->setTitle(statusLine_, host_->status());
  // pending_ is set once the download is done, so this title shows while installWhenIdle() waits
  // for viewers to leave.
  if (pending_) menu_->setTitle(updateLine_, "Update " + pending_->version + " ready: installs when no one is connected");
}

void AgentDelegate::menuWillOpen() {
  // The status is known at once and is shown first; the viewer count follows when its fetch
  // returns.
  refresh();
  std::weak_ptr<AgentDelegate> weak = weak_from_this();
  ViewerCount::fetchAsync([weak](std::optional<int64_t> count) {
    auto self = weak.lock();
    if (!self || !self->menu_) return;
    self->showViewers(count);
    self->logMenu();
  });
}

void AgentDelegate::updateViewers() {
  // The timer fires every 5 seconds; if a read takes longer, the flag skips the next ticks instead
  // of stacking up requests. The callback clears it whether or not a count came back.
  if (countingViewers_ || !menu_) return;
  countingViewers_ = true;
  std::weak_ptr<AgentDelegate> weak = weak_from_this();
  ViewerCount::fetchAsync([weak](std::optional<int64_t> count) {
    auto self = weak.lock();
    if (!self) return;
    self->countingViewers_ = false;
    self->showViewers(count);
  });
}

void AgentDelegate::showViewers(std::optional<int64_t> count) {
  if (!menu_) return;
  menu_->setTitle(viewersLine_, ViewerCount::title(count));
  menu_->setHidden(viewersLine_, !count.has_value());
  // No count hides the line and gives the idle icon, 0 shows the line with the idle icon, and 2
  // shows the line with the viewing icon.
  bool viewing = count && *count > 0;
  // The old icon is kept for comparison, so the debug log gets a line only when the icon changes,
  // not at each 5-second tick.
  std::string before = menu_->icon();
  menu_->setIcon(icon(viewing), "video-display", viewing ? kViewingDescription : kIdleDescription);
  if (menu_->icon() != before && std::getenv("TD_DEBUG"))
    agentLog(std::string("icon: ") + (viewing ? "viewing" : "idle"));
}

void AgentDelegate::logMenu() {
  // With TD_DEBUG the menu's visible lines go to the log each time the menu has been filled in.
  if (!std::getenv("TD_DEBUG")) return;
  std::string line = "menu:";
  for (const auto& title : menu_->visibleTitles()) line += " [" + title + "]";
  agentLog(line);
}

void AgentDelegate::showLog() {
  // The default application for the file, else xdg-open, else a window of our own with its end.
  std::weak_ptr<AgentDelegate> weak = weak_from_this();
  desktop_->openFile(agentLogPath(), [weak](bool opened) {
    auto self = weak.lock();
    if (!self || opened) return;
    self->showLogInWindow();
  });
}

void AgentDelegate::showLogInWindow() {
  constexpr size_t kTailLines = 200;
  std::string tail = agentLogTail(kTailLines);
  std::string title = "Tarn Desktop Agent log (" + agentLogPath().string() + ")";
  if (desktop_->showText(title, tail)) {
    agentLog("no application opens the log; showing its last lines in a window");
    return;
  }
  agentLog("couldn't show the log: no application opens it and no window can be shown; it is " +
           agentLogPath().string());
  desktop_->alert("Couldn't show the log", "No application opens it. The log is " + agentLogPath().string(), {});
}

void AgentDelegate::checkForUpdate(bool manual) {
  // Comes before the early returns, so the count is refreshed even when no update check follows.
  updateViewers();
  // Stays set from the start of a download through the wait for viewers, so a timer tick or a menu
  // click in that time doesn't begin a second download.
  if (installing_) return;
  if (bundle_.installedByPackage()) {
    agentLog("not checking for updates: installed by the package manager, which keeps it up to date");
    if (manual)
      desktop_->alert("Updates come from the package manager",
                      "Tarn Desktop Agent was installed as a package. Your package manager updates it "
                      "(for example: sudo apt update && sudo apt upgrade).",
                      {});
    return;
  }
  if (!updater_->canUpdate()) {
    agentLog("not checking for updates: " + bundle_.path().string() + " isn't an app in a writable folder");
    if (manual) desktop_->alert("Can't update from here", "Move Tarn Desktop Agent to your Applications folder first.", {});
    return;
  }
  std::weak_ptr<AgentDelegate> weak = weak_from_this();
  // The threads hold their own reference to the updater, so it outlives the delegate if that goes
  // first.
  auto updater = updater_;
  auto failed = [weak, manual](std::string error) {
    auto self = weak.lock();
    if (!self) return;
    self->installing_ = false;
    agentLog("update check failed: " + error);
    if (manual) self->desktop_->alert("Update failed", error, {});
  };
  std::thread([weak, updater, manual, failed] {
    std::optional<UpdateFeed> feed;
    try {
      feed = updater->check();
    } catch (const std::exception& e) {
      // The exception ends with the catch block, so its text is copied into the posted task.
      MainQueue::post([failed, error = std::string(e.what())] { failed(error); });
      return;
    }
    MainQueue::post([weak, updater, manual, failed, feed] {
      auto self = weak.lock();
      if (!self) return;
      if (!feed) {
        agentLog(std::string("up to date (") + TDVersion::marketing + ")");
        if (manual)
          self->desktop_->alert("You're up to date",
                                std::string("Tarn Desktop Agent ") + TDVersion::marketing + " is the newest version.", {});
        return;
      }
      agentLog("update " + feed->version + " (" + std::to_string(feed->build) + ") available; downloading");
      // Set on the main thread before the download thread starts, so no later check can slip in
      // between.
      self->installing_ = true;
      std::thread([weak, updater, failed, feed] {
        std::filesystem::path app;
        try {
          app = updater->download(*feed);
        } catch (const std::exception& e) {
          MainQueue::post([failed, error = std::string(e.what())] { failed(error); });
          return;
        }
        MainQueue::post([weak, app, feed] {
          auto self = weak.lock();
          if (!self) return;
          self->pending_ = feed;
          self->refresh();
          self->installWhenIdle(app, *feed);
        });
      }).detach();
    });
  }).detach();
}

void AgentDelegate::installWhenIdle(std::filesystem::path app, UpdateFeed feed) {
  std::weak_ptr<AgentDelegate> weak = weak_from_this();
  ViewerCount::fetchAsync([weak, app, feed](std::optional<int64_t> count) {
    auto self = weak.lock();
    if (!self) return;
    self->showViewers(count);
    // Only a known count of 1 or more delays the install: with 2 viewers it asks again after 60
    // seconds, while 0 or no count goes straight on.
    if (count && *count >= 1) {
      agentLog("update " + feed.version + " waiting: " + std::to_string(*count) + " viewer(s) connected");
      MainQueue::after(kIdleRecheck, [weak, app, feed] {
        if (auto self = weak.lock()) self->installWhenIdle(app, feed);
      });
      return;
    }
    // The host is stopped before its files are replaced. If the install throws, it is started
    // again so that sharing resumes, and clearing installing_ lets a later check try anew.
    self->host_->stop();
    try {
      self->updater_->install(app);
    } catch (const std::exception& e) {
      agentLog(e.what());
      self->installing_ = false;
      self->pending_.reset();
      self->host_->start();
      return;
    }
    agentLog("installed " + feed.version + "; relaunching");
    // This process ends from the callback, not right after the call. installing_ stays set until
    // then, which keeps further checks away.
    AppRelauncher::open(*self->desktop_, self->updater_->bundleURL, [weak] {
      if (auto self = weak.lock()) self->terminate();
    });
  });
}

}  // namespace td
