#pragma once
// The main queue: the GLib main loop's default context, iterated by the main thread.
// Everything posted here runs on the main thread, in order, never re-entrantly inside post().
#include <chrono>
#include <functional>
#include <memory>

namespace td {

namespace MainQueue {

// Queues fn to run on the main thread. Callable from any thread.
void post(std::function<void()> fn);

// Runs fn on the main thread and waits for it. Called on the main thread, runs fn at once.
// Only the info API uses this (from a connection thread); the main thread never waits for others.
void sync(const std::function<void()>& fn);

// Queues fn to run once on the main thread after delay.
void after(std::chrono::milliseconds delay, std::function<void()> fn);

bool isMainThread();

// Records the calling thread as the main thread and makes the main loop's context. Called once,
// first thing in main(), before any other thread starts.
void adoptCurrentThread();

// Hands the calling (main) thread to the main loop; never returns.
[[noreturn]] void run();

}  // namespace MainQueue

// A repeating timer on the main queue. Destroying or cancelling it stops further ticks.
// Create, cancel and destroy on the main thread.
class RepeatingTimer {
 public:
  RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  void cancel();

  struct State;  // shared with the GLib source

 private:
  std::shared_ptr<State> state_;
};

// The host's repeating timer on the main queue: the first tick comes one interval from now.
std::unique_ptr<RepeatingTimer> repeating(std::chrono::milliseconds every, std::function<void()> tick);

}  // namespace td
