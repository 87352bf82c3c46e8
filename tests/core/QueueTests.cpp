/*
 * Runs the queues, timers and pools on real threads and a real clock, so the checks use generous
 * limits instead of exact times. The main-queue tests adopt the test's own thread and then iterate
 * GLib's default context by hand, as posted work and timer ticks wait until somebody does. The
 * serial-queue test has a worker thread and uses an empty sync as a barrier before it reads
 * results. The buffer pool is judged by the addresses it hands out, and the worker pool by
 * counters its tasks raise.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TDCore/MainQueue.h"
#include "TDCore/SerialQueue.h"
#include "TDCore/WorkerPool.h"
#include "webrtc/api/PixelBuffer.h"

using namespace std::chrono_literals;

namespace {
// Iterates the default main context until pred holds or the deadline passes.
template <class Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  // Asked once more, so that a condition met by the last iteration counts even if the deadline has
  // passed.
  return pred();
}
}  // namespace

TEST(MainQueue, PostFromOtherThreadsRunsOnMainThreadInOrder) {
  td::MainQueue::adoptCurrentThread();
  std::vector<int> seen;
  std::atomic<bool> offMain{false};
  std::thread t([&] {
    for (int i = 0; i < 5; ++i)
      td::MainQueue::post([&, i] {
        if (!td::MainQueue::isMainThread()) offMain = true;
        seen.push_back(i);
      });
  });
  // All five posts are queued before the first one can run, because this thread does not iterate
  // the context until the join is over.
  t.join();
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(offMain);
}

TEST(MainQueue, PostFromMainThreadIsDeferred) {
  td::MainQueue::adoptCurrentThread();
  bool ran = false;
  td::MainQueue::post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pumpUntil([&] { return ran; }));
}

TEST(MainQueue, RepeatingTimerTicksUntilCancelledFromItsOwnTick) {
  td::MainQueue::adoptCurrentThread();
  int ticks = 0;
  std::unique_ptr<td::RepeatingTimer> timer;
  timer = td::repeating(10ms, [&] {
    // The timer is captured by reference and is already assigned here, since no tick can come
    // before the pumping below. Cancelling happens while the timer's own callback is still
    // running.
    if (++ticks == 3) timer->cancel();
  });
  // The condition never holds, so this pumps for the full 150 ms, enough for well over three ticks
  // if the cancel had no effect.
  pumpUntil([&] { return false; }, 150ms);
  EXPECT_EQ(ticks, 3);
}

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThreadAndTimersCancel) {
  td::SerialQueue q("tdhost.test");
  std::vector<int> seen;
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < 100; ++i)
    q.async([&, i] {
      if (!q.isCurrent()) wrongThread = true;
      seen.push_back(i);
    });
  // Waits its turn behind the 100 items, after which seen can be read without a lock.
  q.sync([] {});
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
  EXPECT_FALSE(wrongThread);

  std::atomic<int> ticks{0};
  auto id = q.repeating(5ms, [&] { ++ticks; });
  std::this_thread::sleep_for(60ms);
  q.cancelTimer(id);
  // Read after the cancel. The later comparison holds only if no tick is still under way once
  // cancelTimer has returned.
  int after = ticks;
  EXPECT_GE(after, 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after);

  std::atomic<bool> fired{false};
  auto once = q.after(20ms, [&] { fired = true; });
  q.cancelTimer(once);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(fired);
}

TEST(PixelBufferPool, ReusesReleasedBuffersAndLaysOutI420Planes) {
  // Odd sides make the chroma planes round up: half of 1919 by 1081 becomes 960 by 541.
  auto pool = td::rtc::PixelBufferPool::create(td::rtc::PixelFormat::I420, 1919, 1081);
  const uint8_t* first;
  {
    auto b = pool->acquire();
    first = b->data(0);
    EXPECT_EQ(b->planeCount(), 3);
    EXPECT_GE(b->stride(0), 1919);
    EXPECT_GE(b->stride(1), 960);
    // Planes don't overlap: the U plane starts after the whole Y plane.
    EXPECT_GE(b->data(1), b->data(0) + size_t(b->stride(0)) * 1081);
    EXPECT_GE(b->data(2), b->data(1) + size_t(b->stride(1)) * 541);
  }
  // The first buffer went back to the pool at the end of the block, so its memory is expected
  // again. While this one is held, the next must get other memory.
  auto again = pool->acquire();
  EXPECT_EQ(again->data(0), first);
  auto other = pool->acquire();
  EXPECT_NE(other->data(0), first);
  // A buffer outliving its pool frees itself.
  pool.reset();
  again.reset();
  other.reset();
}

TEST(WorkerPool, BoundedQueueAndAShutdownThatStopsAndWaits) {
  td::WorkerPool pool("test.pool", 2, 3);
  std::atomic<int> running{0}, stopped{0}, ran{0};
  std::atomic<bool> release{false};
  auto blocker = [&](std::stop_token stop) {
    ++running;
    while (!stop.stop_requested() && !release) std::this_thread::sleep_for(1ms);
    if (stop.stop_requested()) ++stopped;
  };
  // Two workers busy, three waiting: the sixth task is refused.
  EXPECT_TRUE(pool.post(blocker));
  EXPECT_TRUE(pool.post(blocker));
  // Both workers must have taken their task before the queue is filled, or a blocker still waiting
  // would use up one of the three places.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (running < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(running.load(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.post([&](std::stop_token) { ++ran; }));
  EXPECT_FALSE(pool.post([&](std::stop_token) { ++ran; })) << "the queue is full";

  // Shutdown drops the waiting tasks, stops the running ones and returns once they have.
  pool.shutdown();
  // Both blockers left their loop through the stop token, and shutdown waited for them, so the
  // counter is final here.
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(pool.post([&](std::stop_token) { ++ran; }));
  pool.shutdown();  // again: nothing happens
}
