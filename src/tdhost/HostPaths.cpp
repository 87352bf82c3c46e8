/*
 * Finds the host's files from the process link, the disk and the environment, afresh on each call
 * with nothing cached.
 */
#include "HostPaths.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace td {

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> resourceBundle() {
  const char* name = "tarn-desktop_tdhost.bundle";
  auto dir = executablePath().parent_path();
  std::error_code ec;
  for (const auto& candidate : {dir / name, dir.parent_path() / "Resources" / name}) {
    // With ec, a candidate that is missing or cannot be examined is passed over instead of
    // throwing.
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path stateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') return xdg;
  // GLib takes $HOME first, then the user database.
  return std::filesystem::path(g_get_home_dir()) / ".local" / "state";
}

}  // namespace td
