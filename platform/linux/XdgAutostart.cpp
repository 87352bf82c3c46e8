// The login item on a freedesktop desktop: an autostart entry in $XDG_CONFIG_HOME/autostart.
#include "LoginItem.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace td {

namespace {

namespace fs = std::filesystem;

// A relative or empty XDG_CONFIG_HOME is ignored: with "conf" there and HOME=/home/u the result is
// /home/u/.config/autostart. An unset or empty HOME falls back to GLib's answer.
fs::path autostartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".config" / "autostart";
}

// One argument of an Exec key: quoted, with the characters that the desktop entry format reserves
// inside quotes escaped, and "%" doubled (field codes).
std::string execArgument(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // For example, a$b% becomes "a\$b%%", quotes included.
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    if (ch == '%') out += '%';
    out += ch;
  }
  return out + "\"";
}

// Escapes a value of a desktop entry string key.
std::string entryValue(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch == '\r') out += "\\r";
    else out += ch;
  }
  return out;
}

// The entry file is the only state: the item counts as enabled while that file exists. Its path is
// settled at construction, so later changes to the environment do not move it.
class XdgAutostart final : public LoginItem {
 public:
  XdgAutostart(std::string name, std::string displayName, fs::path executable)
      : file_(autostartFolder() / (name + ".desktop")),
        displayName_(std::move(displayName)),
        executable_(std::move(executable)) {}

  bool enabled() const override {
    std::error_code ec;
    // With the error code overload, a failed lookup reads as not enabled and does not throw.
    return fs::exists(file_, ec);
  }

  void registerItem() override {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) throw std::runtime_error("can't create " + file_.parent_path().string() + ": " + ec.message());
    // Written beside the target, so the rename stays on one file system and replaces an earlier
    // entry in one step; a reader never meets a half-written file. The inner block closes the
    // stream before that.
    fs::path temp = file_;
    temp += ".new";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << entryValue(displayName_) << "\n"
          << "Exec=" << entryValue(execArgument(executable_.string())) << "\n"
          << "Terminal=false\n"
          << "NoDisplay=true\n"
          << "X-GNOME-Autostart-enabled=true\n";
      // Flushed before the test so that errors in writing buffered text show up; a failed open is
      // caught there too.
      out.flush();
      if (!out) throw std::runtime_error("can't write " + temp.string() + ": " + std::strerror(errno));
    }
    fs::rename(temp, file_, ec);
    if (ec) throw std::runtime_error("can't write " + file_.string() + ": " + ec.message());
  }

 private:
  fs::path file_;
  std::string displayName_;
  fs::path executable_;
};

}  // namespace

std::unique_ptr<LoginItem> makeLoginItem(const std::string& name, const std::string& displayName,
                                         const fs::path& executable) {
  return std::make_unique<XdgAutostart>(name, displayName, executable);
}

}  // namespace td
