#pragma once
// A thread that runs posted tasks one after the other, in order. The WebRTC layer uses one per peer
// connection to deliver callbacks and to tear GStreamer objects down outside streaming threads.
//
// Threading: post() from any thread; tasks run on the task thread. stop() joins unless called from
// the task thread itself, in which case the thread is detached and ends after the current task.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace td::rtc {

class TaskThread {
 public:
  explicit TaskThread(std::string name);
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // False once stopped (the task is dropped).
  bool post(std::function<void()> task);
  bool isCurrent() const;
  // Runs the tasks already posted, then ends the thread.
  void stop();

 private:
  // Shared with the thread so that a detached thread never touches a destroyed object.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state, std::string name);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace td::rtc
