#pragma once
// Keeps tdhost running as a child of the agent: starts Contents/MacOS/tdhost of the bundle with
// its output in the agent log, restarts it with a growing delay when it exits, stops it on request.
//
// Main thread only: start/stop are called there, and exit reports and delayed restarts arrive
// through the main queue (GLib child watch and timeouts). Create with std::make_shared: the exit
// reports and the restart timer hold the supervisor weakly.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace td {

class HostProcess : public std::enable_shared_from_this<HostProcess> {
 public:
  // bundle: the application bundle that carries tdhost in Contents/MacOS.
  explicit HostProcess(std::filesystem::path bundle);
  ~HostProcess();

  // Launches tdhost now.
  void start();
  // Asks tdhost to end (SIGTERM) and waits until it has; the exit report then sets "Stopped".
  void stop();

  // The one line for the menu: "Starting…", "Sharing this computer", "Couldn't start: …",
  // "Restarting (tdhost exited with N)" or "Restarting (tdhost stopped by signal N)", "Stopped".
  const std::string& status() const { return status_; }
  // Called after every change of status.
  std::function<void()> onChange;

  // The running child, if any.
  std::optional<pid_t> pid() const { return pid_ ? std::optional<pid_t>(pid_) : std::nullopt; }
  double restartDelay() const { return restartDelay_; }

  // How a child ended: its exit status, or the signal that ended it.
  struct Ending {
    int number = 0;
    bool bySignal = false;
    // "exited with N" or "stopped by signal N".
    std::string text() const;
  };

  // The child ended after runSeconds (called by its exit report).
  void exited(Ending ending, double runSeconds);

  // The delay after the current one: back to 2 after a run of more than 60 s, else doubled up to 60.
  static double nextDelay(double current, double runSeconds);
  // The child's arguments: TD_HOST_ARGS when set (even empty), else the "hostArgs" default, else none.
  static std::vector<std::string> arguments();
  // Splits at each space; empty pieces are dropped. No quoting.
  static std::vector<std::string> splitArguments(const std::string& text);

 private:
  std::filesystem::path executable_;
  pid_t pid_ = 0;
  uint64_t generation_ = 0;  // which launch the running child belongs to
  double restartDelay_ = 2.0;
  bool stopping_ = false;
  std::string status_ = "Starting\u2026";
  std::chrono::steady_clock::time_point launched_;
  unsigned watch_ = 0;  // GLib child watch of the running child
};

}  // namespace td
