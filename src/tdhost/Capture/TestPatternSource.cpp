#include "Capture/TestPatternSource.h"

#include <chrono>
#include <thread>

#include "TDCore/Clock.h"
#include "TDCore/Log.h"

namespace td {

namespace {
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
}

std::shared_ptr<TestPatternSource> TestPatternSource::create() {
  return std::shared_ptr<TestPatternSource>(new TestPatternSource());
}

TestPatternSource::TestPatternSource() : queue_(std::make_unique<SerialQueue>("tdhost.testpattern")) {}

TestPatternSource::~TestPatternSource() {
  // Queued work and timers hold this object weakly, so the last reference may be dropped on the
  // queue itself (inside a tick). A queue cannot join its own thread: let another thread end it.
  if (queue_->isCurrent()) std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
}

void TestPatternSource::start(StartCompletion completion) {
  std::weak_ptr<TestPatternSource> weak = weak_from_this();
  auto tickIfAlive = [weak] {
    if (auto self = weak.lock()) self->tick();
  };
  stop();  // a second start() replaces the running timer
  {
    std::lock_guard lock(mutex_);
    pool_ = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, TestPatternRenderer::width,
                                         TestPatternRenderer::height);
    queue_->async(tickIfAlive);  // the first frame at once
    timer_ = queue_->repeating(kFrameInterval, tickIfAlive);
  }
  log("test pattern running at " + std::to_string(TestPatternRenderer::width) + "x" +
      std::to_string(TestPatternRenderer::height) + ", 30 fps");
  if (completion) queue_->async([completion = std::move(completion)] { completion(""); });
}

void TestPatternSource::stop() {
  std::optional<SerialQueue::TimerId> timer;
  {
    std::lock_guard lock(mutex_);
    timer.swap(timer_);
  }
  if (timer) queue_->cancelTimer(*timer);
}

void TestPatternSource::handle(const InputEvent& event) {
  std::weak_ptr<TestPatternSource> weak = weak_from_this();
  queue_->async([weak, event] {
    if (auto self = weak.lock()) self->renderer_.apply(event);
  });
}

void TestPatternSource::tick() {
  std::shared_ptr<rtc::PixelBufferPool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
  }
  if (!pool) return;
  std::shared_ptr<rtc::PixelBuffer> buffer = pool->acquire();
  if (!buffer) return;
  if (!renderer_.render(*buffer)) return;
  if (onFrame) onFrame(buffer, monotonicNs());
}

}  // namespace td
