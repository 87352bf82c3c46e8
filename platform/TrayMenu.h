#pragma once
// The agent's icon in the desktop's status area and the menu it opens. Implemented per platform
// (platform/linux/AppIndicatorTray.cpp). Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace td {

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;

  // Appends an item and returns its index. An item without an action is shown disabled.
  virtual int addItem(const std::string& title, std::function<void()> action) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(int item, const std::string& title) = 0;
  virtual void setHidden(int item, bool hidden) = 0;

  // Shows another picture: the image file when it exists, else the themed icon fallbackIcon;
  // description tells assistive technology what the picture means.
  virtual void setIcon(const std::filesystem::path& iconFile, const std::string& fallbackIcon,
                       const std::string& description) = 0;
  // The picture shown now (the file's path or the themed icon's name).
  virtual std::string icon() const = 0;

  // The titles of the visible items, in order; separators read as "-".
  virtual std::vector<std::string> visibleTitles() const = 0;

  // Runs each time the menu is about to be shown.
  std::function<void()> onOpen;
};

// A status-area icon with an empty menu. The icon is the image file iconFile when it exists, else
// the themed icon fallbackIcon; accessibleName describes it to assistive technology.
std::unique_ptr<TrayMenu> makeTrayMenu(const std::string& id, const std::filesystem::path& iconFile,
                                       const std::string& fallbackIcon, const std::string& accessibleName);

}  // namespace td
