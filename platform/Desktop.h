#pragma once
// The user's desktop session as the agent and the app mover need it: modal dialogs, the trash,
// finding and starting application instances, opening files. Implemented per platform
// (platform/linux/GtkDesktop.cpp). Main thread only, unless noted.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace td {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Brings the application to the front and runs a modal informational dialog with the buttons in
  // order (the first is the default; none given: one default "OK" button). Returns the index of the
  // pressed button, or -1 when the dialog was dismissed without one.
  virtual int alert(const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons) = 0;

  // Moves an item to the user's trash. Throws std::runtime_error with the reason.
  virtual void trash(const std::filesystem::path& item) = 0;

  // Process ids of running applications whose bundle identifier is bundleID, this process excluded.
  virtual std::vector<int> runningApplications(const std::string& bundleID) = 0;

  // Politely asks an application process to quit.
  virtual void terminate(int pid) = 0;

  // Starts a new instance of the application bundle without bringing it to the front. done runs
  // once the start was attempted (on any thread), with the error text when it failed.
  virtual void openApplication(const std::filesystem::path& bundle,
                               std::function<void(std::optional<std::string> error)> done) = 0;

  // Opens a file or URL with the user's default application. Returns false on failure.
  virtual bool open(const std::string& uri) = 0;

  // Shows a file to the user with the default application for it, or else with the desktop's
  // generic opener. done runs on the main thread, with whether either of them took it.
  virtual void openFile(const std::filesystem::path& file, std::function<void(bool opened)> done) = 0;

  // Shows text in a plain window of our own (scrolled to its end), replacing what an earlier call
  // showed. Returns false when no window can be shown.
  virtual bool showText(const std::string& title, const std::string& text) = 0;
};

// This platform's desktop services.
std::unique_ptr<Desktop> makeDesktop();

}  // namespace td
