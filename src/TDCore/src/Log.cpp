/*
 * Writes timestamped log lines and fatal messages straight to standard error, each line put
 * together in full before it is written.
 */
#include "TDCore/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace td {

namespace {
void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from there; an interrupted call is
    // repeated, another error gives up silently.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}
}  // namespace

std::string_view formatClock(char (&out)[16]) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  int n = std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                        int(tv.tv_usec / 1000));
  return std::string_view(out, size_t(n));
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // A line feed becomes the four characters \x0a; bytes from 0x80 up pass, which keeps UTF-8
    // text whole.
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void log(std::string_view message) {
  char clock[16];
  std::string line;
  line.reserve(message.size() + 18);
  line += '[';
  line += formatClock(clock);
  line += "] ";
  line += printable(message);  // texts from peers can't start lines of their own
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void fail(std::string_view message) { fail(message, 2); }

void fail(std::string_view message, int status) {
  std::string line = "tdhost: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  // _Exit skips destructors and atexit handlers, so no cleanup runs after the message.
  std::_Exit(status);
}

}  // namespace td
