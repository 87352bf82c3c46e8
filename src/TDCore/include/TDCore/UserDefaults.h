#pragma once
// The agent's user defaults ("hostArgs", "updateBase"): a key file at
// $XDG_CONFIG_HOME/TarnDesktopAgent/defaults.conf (default ~/.config/...), group [Defaults].
// Read afresh on every lookup, so a value edited by hand applies to the next read. Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace td::UserDefaults {

std::filesystem::path file();

// The text stored under key, or none when the file, the group or the key is missing.
std::optional<std::string> string(const std::string& key);

// Stores a text under key, creating the file and its folder as needed. Returns false on failure.
bool setString(const std::string& key, const std::string& value);

}  // namespace td::UserDefaults
