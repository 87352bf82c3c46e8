#pragma once
// The host's normal frame source: one display of the desktop, at its pixel size capped to a
// maximum width (both sides even), in I420 (BT.601, video range) ready for the encoder, at most `fps`
// pictures a second and only when the picture changed; while the consumer still holds the picture
// before the last one (an encoder busy with it), the next picture waits for it. While the screen is still, the last
// picture is re-sent about twice a second so that a joining or recovering viewer gets pictures.
// When the captured display changes size or place, capture follows it at its new size (the
// consumer sees pictures of the new size). The grabber says which area it really holds when it
// begins and with every picture; a picture whose area is not the one capture planned for is
// dropped unread and capture begins anew from the displays as they are. When the display is gone,
// or the display server is, capture stops and onStopped says why. The display is the one of the given number when capture first
// started (or probe() first found it), by its name: displays coming or going before it in the
// list do not make another one the captured display.
//
// Threading: capture, conversion, onFrame and the idle re-send run on the serial queue
// "tdhost.capture"; start() and stop() only queue their work there, so they may be called from
// any thread. displayBounds() is readable from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  std::optional<CaptureGeometry> captureGeometry() const override;
  // Checks on the caller's thread that capture could start now: the display server answers, the
  // display exists and is large enough. Empty when it could, otherwise the problem in words.
  // The display found first (here or at the first start) stays the one captured afterwards.
  struct Problem {
    std::string description;
    bool displayServerUnreachable = false;  // no display server to ask at all
  };
  std::optional<Problem> probe();
  void start(StartCompletion completion) override;
  void stop() override;

  // Picture size for a display of the given pixel size: capped to maxWidth keeping the aspect
  // (integer arithmetic, truncating), then each side made even by clearing its lowest bit.
  static std::pair<int, int> pictureSize(int pixelWidth, int pixelHeight, int maxWidth);

 private:
  struct Session;
  // Which area of which display, at which picture size.
  struct Plan {
    platform::DisplayInfo info;
    platform::PixelRect area;
    int width = 0, height = 0;
    // Without scaling the picture is the area's top-left part (an odd last column or row is left out).
    bool scaled() const { return width < (area.width & ~1) || height < (area.height & ~1); }
  };
  std::string plan(platform::ScreenGrabber& grabber, Plan& out) const;
  void pin(const Plan& plan);
  // On queue_: begins grabbing per plan, at what the grabber really holds of it.
  std::string configure(Session& session, Plan plan);
  std::string begin();  // on queue_: returns an error text or empty
  bool follow(Session& session);  // on queue_: after a display change; false when capture stopped
  void halt(Session& session, const std::string& reason);  // capture ends by itself, once  // on queue_: returns an error text or empty
  void service(const std::shared_ptr<Session>& session);
  void serviceLater(const std::shared_ptr<Session>& session, int64_t delayNs);
  bool consumerBehind() const;
  // Grabs and converts one picture and hands it on; false when it was dropped because its size
  // was not the session's.
  bool capture(Session& session);
  bool dropMismatch(Session& session, const platform::GrabbedImage& image);
  void idleTick();
  void endSession();  // on queue_

  const int displayIndex_;
  const int maxWidth_;
  const int fps_;
  const bool showsCursor_;
  GrabberFactory connect_;

  mutable std::mutex boundsMutex_;  // guards displayBounds_, geometry_ and pinnedName_
  Rect displayBounds_;
  std::optional<CaptureGeometry> geometry_;
  std::string pinnedName_;  // the captured display's name once known

  SerialQueue queue_{"tdhost.capture"};
  // On queue_:
  std::shared_ptr<Session> session_;
  std::shared_ptr<rtc::PixelBuffer> lastBuffer_;
  std::shared_ptr<rtc::PixelBuffer> previousBuffer_;  // the picture delivered before lastBuffer_
  int64_t lastFrameAt_ = 0;
};

}  // namespace td
