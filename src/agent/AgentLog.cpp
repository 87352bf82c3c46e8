#include "AgentLog.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace td {

namespace {
std::filesystem::path logPath;
}

std::filesystem::path defaultAgentLogPath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "TarnDesktopAgent.log";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".local" / "state" /
         "TarnDesktopAgent.log";
}

void setAgentLogPath(const std::filesystem::path& path) {
  logPath = path;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
}

const std::filesystem::path& agentLogPath() { return logPath; }

int openAgentLog() {
  if (logPath.empty()) return -1;
  return ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void agentLog(std::string_view message) {
  int fd = openAgentLog();
  if (fd < 0) return;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string("[") + stamp + "] agent: " + std::string(message) + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace td
