/*
 * Offers to copy the running bundle into the user's Applications folder and starts it from there.
 * The checks that rule an offer out come first, then the question, then an old copy at the
 * destination is quit and trashed, then come the copying and the launch. The caller's follow-up
 * waits until the launch has reported back; for the running application it ends the process.
 */
#include "TDCore/AppMover.h"

#include "Desktop.h"
#include "PlatformWords.h"
#include "TDCore/AppBundle.h"
#include "TDCore/MainQueue.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace td {

namespace fs = std::filesystem;

namespace AppMover {

fs::path applicationsFolder() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / "Applications";
}

const char* skipReason(const fs::path& bundle) {
  std::string path = bundle.string();
  if (bundle.extension() != ".app") return "not an application bundle";
  // The added slash keeps a sibling such as ~/ApplicationsOld from matching the prefix.
  if (path.rfind(applicationsFolder().string() + "/", 0) == 0) return "already in Applications";
  if (path.find("/build/") != std::string::npos || path.find("/.build/") != std::string::npos)
    return "a development build";
  if (std::getenv("TD_NO_MOVE")) return "TD_NO_MOVE is set";
  if (AppBundle(bundle).installedByPackage()) return "installed by the package manager";
  return nullptr;
}

std::string offerMessage(const std::string& bundleName) {
  std::string name = bundleName;
  for (size_t at; (at = name.find(".app")) != std::string::npos;) name.erase(at, 4);
  return "Move " + name + " to your Applications folder?";
}

void offerMove(Desktop& desktop, const fs::path& bundle, std::function<void()> then) {
  if (skipReason(bundle)) return;
  int pressed = desktop.alert(offerMessage(bundle.filename().string()),
                              "It needs to be in Applications to keep itself up to date.",
                              {"Move to Applications", "Not Now"});
  if (pressed != 0) return;

  fs::path destination = applicationsFolder() / bundle.filename();
  try {
    std::error_code ec;
    // An error here is dropped because the copy below then throws, and the user sees the alert.
    fs::create_directories(destination.parent_path(), ec);
    // symlink_status looks at the entry itself, so a dangling link at the destination is cleared
    // away too.
    if (fs::exists(fs::symlink_status(destination))) {
      std::string id = AppBundle(bundle).identifier().value_or("");
      for (int pid : desktop.runningApplications(id)) desktop.terminate(pid);
      // The old copy gets a second to quit before its files go to the trash.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      desktop.trash(destination);
    }
    fs::copy(bundle, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } catch (const std::exception& e) {
    desktop.alert("Couldn't move to Applications",
                  std::string(e.what()) + "\n\nDrag it into Applications in " + std::string(PlatformWords::fileManager()) +
                      " instead.",
                  {});
    // Returning without calling then keeps the running copy alive after a failure.
    return;
  }
  // Linux keeps no quarantine attribute on downloads: nothing to clear on the copy.
  AppRelauncher::open(desktop, destination, std::move(then));
}

void offerMoveIfNeeded(Desktop& desktop) {
  offerMove(desktop, AppBundle::main().path(), [] { std::exit(0); });
}

}  // namespace AppMover

namespace AppRelauncher {

void open(Desktop& desktop, const fs::path& bundle, std::function<void()> then) {
  // Shared, because both the completion and the task queued from it must hold the callback, and
  // copying a std::function copies what it captured.
  auto followUp = std::make_shared<std::function<void()>>(std::move(then));
  desktop.openApplication(bundle, [bundle, followUp](std::optional<std::string> error) {
    if (error) std::fprintf(stderr, "relaunch of %s failed: %s\n", bundle.c_str(), error->c_str());
    MainQueue::post([followUp] {
      if (*followUp) (*followUp)();
    });
  });
}

}  // namespace AppRelauncher

}  // namespace td
