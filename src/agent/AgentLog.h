#pragma once
// The agent's log: one append-only text file that the agent and its tdhost child both write to.
// Lines are "[yyyy-MM-dd HH:mm:ss] agent: message". Main thread (the path is set once at start).
#include <filesystem>
#include <string>
#include <string_view>

namespace td {

// $XDG_STATE_HOME/TarnDesktopAgent.log, or ~/.local/state/TarnDesktopAgent.log.
std::filesystem::path defaultAgentLogPath();

// Fixes the log's location (main() does this once, with defaultAgentLogPath()) and creates its
// folder when missing.
void setAgentLogPath(const std::filesystem::path& path);
const std::filesystem::path& agentLogPath();

// Opens the log for appending (write-only, append, create, mode 0644, close-on-exec).
// Gives -1 when it cannot be opened.
int openAgentLog();

// The last lines of the log (at most the last 256 KiB of it); empty when it cannot be read.
std::string agentLogTail(size_t lines);

// Appends one line. Never fails towards the caller: a line that cannot be written is dropped.
void agentLog(std::string_view message);

}  // namespace td
