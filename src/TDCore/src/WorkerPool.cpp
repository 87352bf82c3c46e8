/*
 * Runs posted tasks on a fixed set of threads that share one bounded queue, oldest first. mutex_
 * guards the queue and stopping_, and tasks run outside it, so a long one doesn't block post().
 */
#include "TDCore/WorkerPool.h"

#include <pthread.h>

namespace td {

WorkerPool::WorkerPool(std::string name, size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { work(); });
    // Linux thread names hold 15 characters plus the terminator; a longer one is refused.
    pthread_setname_np(workers_.back().native_handle(), name.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Tasks still queued are dropped unrun; a running one sees only its stop token, and join waits
    // for it.
    queue_.clear();
  }
  stop_.request_stop();
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

void WorkerPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(stop_.get_token());
  }
}

}  // namespace td
