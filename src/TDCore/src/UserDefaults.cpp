/*
 * Keeps string settings in one group of a key file in the user's config folder. Both calls read
 * the file afresh, so nothing is cached, and a write loads everything, changes one key and saves
 * it all back.
 */
#include "TDCore/UserDefaults.h"

#include <glib.h>

#include <cstdlib>

namespace td::UserDefaults {

namespace {
const char* kGroup = "Defaults";

std::filesystem::path configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through to HOME.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".config";
}
}  // namespace

std::filesystem::path file() { return configHome() / "TarnDesktopAgent" / "defaults.conf"; }

std::optional<std::string> string(const std::string& key) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> result;
  if (g_key_file_load_from_file(kf, file().c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, kGroup, key.c_str(), nullptr)) {
      result = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return result;
}

bool setString(const std::string& key, const std::string& value) {
  auto path = file();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  GKeyFile* kf = g_key_file_new();
  // A missing file just leaves kf empty, so the first write creates it.
  g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_string(kf, kGroup, key.c_str(), value.c_str());
  bool ok = g_key_file_save_to_file(kf, path.c_str(), nullptr);
  g_key_file_free(kf);
  return ok;
}

}  // namespace td::UserDefaults
