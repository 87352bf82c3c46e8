#pragma once
// A serial queue: one thread of its own that runs queued work and timers in order.
// All methods are callable from any thread. Destroying the queue drains nothing: pending
// work is dropped and the thread is joined (never destroy a queue from its own thread).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace td {

class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }

  void async(std::function<void()> fn);
  // Runs fn on the queue and waits for it (runs it at once when called on the queue itself).
  void sync(const std::function<void()>& fn);
  // Runs fn once after delay.
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Runs fn every interval, first after one interval, until cancelTimer.
  TimerId repeating(std::chrono::nanoseconds interval, std::function<void()> fn);
  // Cancels a timer; after this returns (off the queue) its function is not running and won't run again.
  void cancelTimer(TimerId id);

  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    Clock::time_point due;
    std::chrono::nanoseconds interval;  // zero for one-shot timers
    std::function<void()> fn;
  };
  void loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
  TimerId runningTimer_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace td
