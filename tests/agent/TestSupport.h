/*
 * Gives tests a scratch folder, whole-file reads and writes, a minimal bundle property list and a
 * wait that keeps GLib callbacks running. spinFor is spinUntil with a condition that never holds,
 * so both drive the default main context. Nothing here deletes what it creates; the caller removes
 * its folder.
 */
#pragma once
// Helpers shared by the agent tests: temporary folders, files, the GLib main loop.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

inline std::filesystem::path makeTempDir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so it needs the string's own buffer; the result is
  // copied into a path before that buffer goes.
  return mkdtemp(pattern.data());
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& text,
                      std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, perms);
}

inline std::string infoPlist(const std::string& id, const std::string& build) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  if (!id.empty()) xml += "<key>CFBundleIdentifier</key><string>" + id + "</string>\n";
  if (!build.empty()) xml += "<key>CFBundleVersion</key><string>" + build + "</string>\n";
  xml += "<key>CFBundleExecutable</key><string>TarnDesktopAgent</string>\n</dict>\n</plist>\n";
  return xml;
}

// Runs the default GLib main context until pred holds or timeout passes. Gives pred's last value.
inline bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Runs whatever is ready without blocking; the sleep below then keeps the wait from using a
    // whole core.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

}  // namespace testsupport
