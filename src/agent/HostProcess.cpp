/*
 * Runs tdhost through a cycle that start() opens: it builds the arguments and environment, spawns
 * the child and registers a GLib child watch. When the child ends, the watch calls exited(), which
 * either settles on "Stopped" or arms a timer that calls start() again. stop() only signals and
 * waits, so pid_ stays set until the main loop delivers the exit report. Because start() may run
 * before that report arrives, each launch gets its own generation number, and reports carrying an
 * older one are ignored.
 */
#include "HostProcess.h"

#include "AgentLog.h"
#include "PlatformWords.h"
#include "TDCore/MainQueue.h"
#include "TDCore/UserDefaults.h"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace td {

namespace {

// User data of one child watch. The host is held weakly so that a pending watch doesn't keep the
// supervisor alive, and the launch time is copied because a later start() overwrites launched_.
struct ExitReport {
  std::weak_ptr<HostProcess> host;
  uint64_t generation;
  std::chrono::steady_clock::time_point launched;
};

// Cuts off the fraction instead of rounding, so a run of 59.9 s is logged as 59.
std::string integerText(double seconds) { return std::to_string(static_cast<long long>(std::trunc(seconds))); }

}  // namespace

HostProcess::HostProcess(std::filesystem::path bundle)
    : executable_(std::move(bundle) / "Contents" / "MacOS" / "tdhost") {}

HostProcess::~HostProcess() = default;

// exited() applies this before it waits, so with the initial 2.0 the first quick exit waits 4 s,
// then 8, 16, 32 and 60 (64 is capped). A run of exactly 60 s still counts as short.
double HostProcess::nextDelay(double current, double runSeconds) {
  return runSeconds > 60 ? 2.0 : std::min(60.0, current * 2);
}

std::vector<std::string> HostProcess::splitArguments(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    // Treating the end of the text as a final space lets the last piece go through the same code.
    // For "a  b" the pieces start at 0, 2 and 3; the one at 2 is empty and dropped, and start then
    // becomes 5, past the size of 4, which ends the loop.
    if (space == std::string::npos) space = text.size();
    if (space > start) pieces.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return pieces;
}

std::vector<std::string> HostProcess::arguments() {
  if (const char* env = std::getenv("TD_HOST_ARGS")) return splitArguments(env);
  return splitArguments(UserDefaults::string("hostArgs").value_or(""));
}

void HostProcess::start() {
  stopping_ = false;

  std::vector<std::string> args = arguments();
  std::vector<char*> argv;
  std::string program = executable_.string();
  // argv and envp hold bare pointers into program, args and env, so those strings must not change
  // or move until posix_spawn has returned.
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // An inherited TD_EXIT_WITH_PARENT is left out of the copy, so the child sees just the one entry
  // added below. The 20 compared characters include the "=", so longer variable names that merely
  // begin alike are kept.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TD_EXIT_WITH_PARENT=", 20) != 0) env.emplace_back(*e);
  env.emplace_back("TD_EXIT_WITH_PARENT=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int logFd = openAgentLog();
  // Without a log the child still starts; it then keeps the agent's own stdout and stderr.
  if (logFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  }
  // File actions run in the order they were added. This one must follow the dup2 calls, because it
  // closes logFd in the child along with everything else from descriptor 3 up.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with default signal handling whatever the agent has installed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A signal mask survives exec. If the agent had SIGTERM blocked, the child would inherit that
  // and stop() could wait for an end that never comes.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  launched_ = std::chrono::steady_clock::now();
  pid_t child = 0;
  int err = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own duplicates by now, so the agent's descriptor is closed whether or not
  // the spawn worked.
  if (logFd >= 0) ::close(logFd);

  if (err == 0) {
    pid_ = child;
    uint64_t generation = ++generation_;
    // The watch fires once from the main loop and reaps the child. GLib then calls the last
    // lambda, which frees the report, so the early returns in the callback leak nothing.
    watch_ = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, child,
        [](GPid, gint waitStatus, gpointer data) {
          auto* report = static_cast<ExitReport*>(data);
          auto host = report->host.lock();
          if (!host) return;
          // A report for a child that is no longer the current one (stopped, then replaced by a
          // newer start before this report arrived) must leave the newer child alone.
          if (host->generation_ != report->generation || host->pid_ == 0) return;
          HostProcess::Ending ending = WIFSIGNALED(waitStatus)
                                           ? HostProcess::Ending{WTERMSIG(waitStatus), true}
                                           : HostProcess::Ending{WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : waitStatus};
          double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - report->launched).count();
          host->exited(ending, ran);
        },
        new ExitReport{weak_from_this(), generation, launched_},
        [](gpointer data) { delete static_cast<ExitReport*>(data); });
    status_ = "Sharing " + std::string(PlatformWords::thisMachine());
    agentLog("started tdhost (pid " + std::to_string(child) + ")");
  } else {
    // posix_spawn returns the error number instead of setting errno, hence strerror(err). No watch
    // exists on this path, so exited() is not called for it.
    status_ = std::string("Couldn't start: ") + std::strerror(err);
    agentLog(status_);
  }
  if (onChange) onChange();
}

std::string HostProcess::Ending::text() const {
  return (bySignal ? "stopped by signal " : "exited with ") + std::to_string(number);
}

void HostProcess::exited(Ending ending, double runSeconds) {
  // Cleared before onChange runs, so a listener that asks for pid() sees no child, and the restart
  // timer's check of pid_ can pass.
  pid_ = 0;
  watch_ = 0;
  if (stopping_) {
    status_ = "Stopped";
    if (onChange) onChange();
    return;
  }
  // Updated first, so that the log line and the timer below both use the new delay.
  restartDelay_ = nextDelay(restartDelay_, runSeconds);
  status_ = "Restarting (tdhost " + ending.text() + ")";
  agentLog("tdhost " + ending.text() + " after " + integerText(runSeconds) +
           "s; restarting in " + integerText(restartDelay_) + "s");
  if (onChange) onChange();
  std::weak_ptr<HostProcess> weak = weak_from_this();
  MainQueue::after(std::chrono::milliseconds(static_cast<long long>(restartDelay_ * 1000)), [weak] {
    auto host = weak.lock();
    // Things may have changed during the delay: stop() cancels the restart through stopping_, and
    // a start() made in the meantime leaves pid_ set, so no second child is launched.
    if (host && !host->stopping_ && host->pid_ == 0) host->start();
  });
}

void HostProcess::stop() {
  // Set even when no child is running, because a restart may be waiting on its timer and this flag
  // is what calls it off.
  stopping_ = true;
  if (pid_ == 0) return;
  ::kill(pid_, SIGTERM);
  // Wait for the end without reaping: the child watch reaps it and reports the exit as usual.
  siginfo_t info{};
  // An interrupted wait is repeated, while any other error, such as ECHILD, ends the loop. WNOWAIT
  // leaves the exit status in place for the child watch.
  while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace td
