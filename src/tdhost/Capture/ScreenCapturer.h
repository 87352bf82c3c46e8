#pragma once
// The host's normal frame source: one display of the desktop, at its pixel size capped to a
// maximum width (both sides even), in I420 (BT.601, video range) ready for the encoder, at most `fps`
// pictures a second and only when the picture changed; while the consumer still holds the picture
// before the last one (an encoder busy with it), the next picture waits for it. While the screen is still, the last
// picture is re-sent about twice a second so that a joining or recovering viewer gets pictures.
//
// Threading: capture, conversion, onFrame and the idle re-send run on the serial queue
// "tdhost.capture"; start() and stop() only queue their work there, so they may be called from
// any thread. displayBounds() is readable from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "TDCore/FrameSource.h"
#include "TDCore/SerialQueue.h"
#include "platform/ScreenGrabber.h"

namespace td {

class ScreenCapturer : public FrameSource {
 public:
  using GrabberFactory = std::function<std::unique_ptr<platform::ScreenGrabber>()>;

  ScreenCapturer(int displayIndex, int maxWidth, int fps, bool showsCursor);
  // With another way to reach the display server (tests, other back ends).
  ScreenCapturer(int displayIndex, int maxWidth, int fps, bool showsCursor, GrabberFactory connect);
  ~ScreenCapturer() override;

  Rect displayBounds() const override;
  void start(StartCompletion completion) override;
  void stop() override;

  // Picture size for a display of the given pixel size: capped to maxWidth keeping the aspect
  // (integer arithmetic, truncating), then each side made even by clearing its lowest bit.
  static std::pair<int, int> pictureSize(int pixelWidth, int pixelHeight, int maxWidth);

 private:
  struct Session;
  std::string begin();  // on queue_: returns an error text or empty
  void service(const std::shared_ptr<Session>& session);
  void serviceLater(const std::shared_ptr<Session>& session, int64_t delayNs);
  bool consumerBehind() const;
  void capture(Session& session);
  void idleTick();
  void endSession();  // on queue_

  const int displayIndex_;
  const int maxWidth_;
  const int fps_;
  const bool showsCursor_;
  GrabberFactory connect_;

  mutable std::mutex boundsMutex_;
  Rect displayBounds_;

  SerialQueue queue_{"tdhost.capture"};
  // On queue_:
  std::shared_ptr<Session> session_;
  std::shared_ptr<rtc::PixelBuffer> lastBuffer_;
  std::shared_ptr<rtc::PixelBuffer> previousBuffer_;  // the picture delivered before lastBuffer_
  int64_t lastFrameAt_ = 0;
};

}  // namespace td
