#pragma once
// Starting the agent when the user logs in. Implemented per platform
// (platform/linux/XdgAutostart.cpp: an XDG autostart entry). Main thread only.
#include <filesystem>
#include <memory>
#include <string>

namespace td {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the login item is in place.
  virtual bool enabled() const = 0;
  // Puts it in place. Throws std::runtime_error with the reason.
  virtual void registerItem() = 0;
};

// The login item that starts executable; name identifies it (e.g. the bundle identifier).
std::unique_ptr<LoginItem> makeLoginItem(const std::string& name, const std::string& displayName,
                                         const std::filesystem::path& executable);

}  // namespace td
