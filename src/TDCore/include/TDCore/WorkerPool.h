#pragma once
// A fixed number of worker threads that run queued tasks, for blocking background work such as
// running the `tailscale` tool. The queue is bounded: post() refuses a task rather than letting
// work pile up. Each task receives the pool's stop token, which shutdown() requests.
//
// Threads: post() and shutdown() may be called from any thread but a worker's own; all state is
// guarded by `mutex_`. The tasks run on the workers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace td {

class WorkerPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  // `threads` workers named `name`; at most `maxQueued` tasks wait for a worker.
  WorkerPool(std::string name, size_t threads, size_t maxQueued);
  // Shuts the pool down.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false (the task is dropped) when the queue is full or the pool shut down.
  bool post(Task task);
  // Drops the queued tasks, requests stop of the running ones, and waits until they have
  // returned and the workers have ended. Later calls do nothing.
  void shutdown();

 private:
  void work();

  const size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::stop_source stop_;
  std::vector<std::thread> workers_;
};

}  // namespace td
