#pragma once
// Where the host finds its own files.
#include <filesystem>
#include <optional>

namespace td {

// The running executable's path (/proc/self/exe).
std::filesystem::path executablePath();

// The resource bundle "tarn-desktop_tdhost.bundle": beside the executable (build tree), or in the
// application bundle's Contents/Resources when the host runs from Contents/MacOS. Absent when neither exists.
std::optional<std::filesystem::path> resourceBundle();

// The user's state folder: $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
std::filesystem::path stateFolder();

}  // namespace td
