#include "ProcessLifetime.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TDCore/Log.h"

namespace td::ProcessLifetime {

namespace {

// Source ids of the watches (0: not installed). They stay attached until the process exits.
guint sigintSource = 0;
guint sigtermSource = 0;
guint parentWatchSource = 0;

std::vector<std::function<void()>> lastSteps;  // main thread

[[noreturn]] void exitNow() {
  for (const auto& step : lastSteps) step();
  std::fflush(nullptr);
  std::_Exit(0);
}

gboolean onInterrupt(gpointer) {
  log("bye");
  exitNow();
}

gboolean onParentExit(gint, GIOCondition, gpointer) {
  log("agent exited; stopping");
  exitNow();
}

int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

void beforeExit(std::function<void()> step) { lastSteps.push_back(std::move(step)); }

void installInterruptHandler() {
  if (sigintSource != 0) return;
  // GLib takes over the signals' disposition and turns each delivery into an event on the main
  // loop, where the exit runs its steps like any other.
  sigintSource = g_unix_signal_add(SIGINT, onInterrupt, nullptr);
  sigtermSource = g_unix_signal_add(SIGTERM, onInterrupt, nullptr);
}

bool parentWatchRequested() { return std::getenv("TD_EXIT_WITH_PARENT") != nullptr; }

void installParentWatch() {
  if (!parentWatchRequested() || parentWatchSource != 0) return;
  pid_t parent = ::getppid();
  int fd = openPidfd(parent);
  if (fd < 0) {
    // The parent was reaped between getppid() and here: it is gone already.
    if (errno == ESRCH) exitNow();
    fail(std::string("cannot watch the parent process: ") + std::strerror(errno));
  }
  // A pidfd becomes readable when the process it refers to exits.
  parentWatchSource = g_unix_fd_add(fd, G_IO_IN, onParentExit, nullptr);
  // The parent may have died before the watch existed; then this process has been re-parented.
  if (parent == 1 || ::getppid() != parent) exitNow();
}

}  // namespace td::ProcessLifetime
