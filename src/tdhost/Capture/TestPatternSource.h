#pragma once
// The synthetic picture streamed with --test-pattern: 1280×720 BGRA frames about 30 times a second,
// showing the viewer input it receives. It is both the frame source and the input sink.
//
// Threading: rendering and input handling run on its own serial queue "tdhost.testpattern";
// handle() may be called from any thread; start() and stop() from any thread (the host controller
// calls them on the main thread). onFrame is called on the queue and must be set before start().
#include <memory>
#include <mutex>
#include <optional>

#include "Capture/TestPatternRenderer.h"
#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/SerialQueue.h"
#include "webrtc/api/PixelBuffer.h"

namespace td {

class TestPatternSource final : public FrameSource,
                                 public InputSink,
                                 public std::enable_shared_from_this<TestPatternSource> {
 public:
  static std::shared_ptr<TestPatternSource> create();
  ~TestPatternSource() override;

  Rect displayBounds() const override { return {0, 0, TestPatternRenderer::width, TestPatternRenderer::height}; }
  // Makes a new buffer pool, renders a frame at once and then every 33 ms, and logs that it runs.
  // Never fails; the completion runs on the queue.
  void start(StartCompletion completion) override;
  // Stops the timer; when it returns off the queue, no tick is running and none will follow.
  // The picture's state (frame number, pointer, buttons, keys, scroll) stays for a later start().
  void stop() override;
  void handle(const InputEvent& event) override;

 private:
  TestPatternSource();
  void tick();  // on queue_

  std::unique_ptr<SerialQueue> queue_;
  TestPatternRenderer renderer_;  // on queue_

  std::mutex mutex_;  // guards pool_ and timer_
  std::shared_ptr<rtc::PixelBufferPool> pool_;
  std::optional<SerialQueue::TimerId> timer_;
};

}  // namespace td
