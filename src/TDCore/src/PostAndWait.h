#pragma once
// Hands fn to a queue's post function and blocks the calling thread until fn has run there.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace td {

inline void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace td
