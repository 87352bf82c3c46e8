#include "webrtc/gst/TaskThread.h"

#include <pthread.h>

namespace td::rtc {

TaskThread::TaskThread(std::string name) { thread_ = std::thread(run, state_, std::move(name)); }

TaskThread::~TaskThread() { stop(); }

// Notifies while holding the lock: once the task thread has taken the task, the poster no longer
// touches the state, so the task may end the last owner of this thread (stop() takes the lock first).
bool TaskThread::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->tasks.push_back(std::move(task));
  state_->cv.notify_one();
  return true;
}

bool TaskThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void TaskThread::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_one();
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TaskThread::run(std::shared_ptr<State> state, std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->tasks.empty()) return;
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace td::rtc
