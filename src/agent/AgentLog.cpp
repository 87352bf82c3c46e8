/*
 * Appends timestamped lines to one log file and reads back its end. setAgentLogPath() has to run
 * first: with an empty path agentLog() drops the message. Each message opens and closes the file
 * itself.
 */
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

std::string agentLogTail(size_t lines) {
  constexpr off_t kMaxRead = 256 * 1024;
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  off_t size = ::lseek(fd, 0, SEEK_END);
  // At most the last 256 KiB are read: a 300 KiB file is read from 44 KiB on.
  off_t from = size > kMaxRead ? size - kMaxRead : 0;
  std::string text(size_t(size - from), '\0');
  ssize_t got = size > 0 ? ::pread(fd, text.data(), text.size(), from) : 0;
  ::close(fd);
  text.resize(got > 0 ? size_t(got) : 0);
  // Keep whole lines only: from after the (lines + 1)-th line feed counted from the end.
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  // For "a\nb\nc\n" and 2 lines, at starts on the final line feed at 5, moves to 3, then to 1, and
  // the text after it is "b\nc\n".
  for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  if (at != std::string::npos && at < text.size() && text[at] == '\n') return text.substr(at + 1);
  // Too few line feeds were found. A read from mid-file drops its cut first line; without any line
  // feed, npos + 1 wraps to 0 and the text stays whole.
  return from == 0 ? text : text.substr(std::min(text.size(), text.find('\n') + 1));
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
