/*
 * Runs posted jobs and timers one at a time on a thread of its own, which the constructor starts
 * and the destructor joins. One mutex guards the jobs, the timers, the stop flag and the id of the
 * running timer. The loop releases it around callbacks, so a callback may post, add or cancel on
 * the same queue.
 */
#include "TDCore/SerialQueue.h"

#include "PostAndWait.h"

#include <pthread.h>

namespace td {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    work_.clear();
    timers_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    work_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  // Waiting here for a job on this same thread would block forever, so it runs in place.
  if (isCurrent()) {
    fn();
    return;
  }
  postAndWait([this](std::function<void()> job) { async(std::move(job)); }, fn);
}

SerialQueue::TimerId SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  TimerId id = nextTimer_++;
  timers_[id] = Timer{Clock::now() + delay, std::chrono::nanoseconds(0), std::move(fn)};
  wake_.notify_one();
  return id;
}

SerialQueue::TimerId SerialQueue::repeating(std::chrono::nanoseconds interval, std::function<void()> fn) {
  // A zero interval marks a one-shot timer in loop(), so a repeating one needs at least 1 ns.
  if (interval <= std::chrono::nanoseconds(0)) interval = std::chrono::nanoseconds(1);
  std::lock_guard<std::mutex> lock(mutex_);
  TimerId id = nextTimer_++;
  timers_[id] = Timer{Clock::now() + interval, interval, std::move(fn)};
  wake_.notify_one();
  return id;
}

void SerialQueue::cancelTimer(TimerId id) {
  std::unique_lock<std::mutex> lock(mutex_);
  timers_.erase(id);
  // On return from another thread the callback is not running. The queue's own thread must not
  // wait, as it would wait for itself.
  if (!isCurrent()) idle_.wait(lock, [&] { return runningTimer_ != id; });
}

void SerialQueue::loop() {
  // Linux refuses thread names longer than 15 bytes plus the terminating zero.
  std::string threadName = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), threadName.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!work_.empty()) {
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    // Earliest due timer.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (next == timers_.end() || it->second.due < next->second.due) next = it;
    if (next == timers_.end()) {
      wake_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    if (next->second.due > now) {
      // Wait on a copy: cancelTimer() and the destructor erase the timer while we sleep.
      const Clock::time_point due = next->second.due;
      wake_.wait_until(lock, due);
      continue;
    }
    TimerId id = next->first;
    std::function<void()> fn;
    if (next->second.interval.count() == 0) {
      fn = std::move(next->second.fn);
      timers_.erase(next);
    } else {
      // Copied, because the callback may cancel its own timer and erase the entry.
      fn = next->second.fn;
      // Keep the cadence; if we fell far behind, skip the missed ticks.
      next->second.due += next->second.interval;
      // With a 10 ms interval, due at 100 and now 135, 110 is already past, so the next tick is at
      // 145.
      if (next->second.due < now) next->second.due = now + next->second.interval;
    }
    runningTimer_ = id;
    lock.unlock();
    fn();
    lock.lock();
    runningTimer_ = 0;
    idle_.notify_all();
  }
}

}  // namespace td
