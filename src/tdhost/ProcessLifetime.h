#pragma once
// How tdhost ends on its own: the interrupt and terminate signals and the exit of the parent
// process (the tray agent). All are GLib sources on the main loop, installed on the main thread,
// and live until the process exits. No path shuts anything down first: the process runs the quick
// steps given to beforeExit (if any), in order, and exits with status 0.
#include <functional>

namespace td::ProcessLifetime {

// Adds a quick step to run on the main thread right before any path exits (tdhost: kill the
// running `tailscale` children, which would otherwise outlive it; give back the keys bound for
// typing). Each step bounds its own time. Added on the main thread before the handlers are
// installed.
void beforeExit(std::function<void()> step);

// From now on SIGINT and SIGTERM log "bye" and exit with status 0. Other signals keep their
// default action.
void installInterruptHandler();

// When TD_EXIT_WITH_PARENT is present in the environment (any value, even empty), watches the
// parent process: when it exits, logs "agent exited; stopping" and exits with status 0. If the
// parent is already gone when the watch is set up, exits at once with status 0 and no message.
// Does nothing when the variable is absent.
void installParentWatch();

// Whether installParentWatch() would watch: TD_EXIT_WITH_PARENT is present.
bool parentWatchRequested();

}  // namespace td::ProcessLifetime
