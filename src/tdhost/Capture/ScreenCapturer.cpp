#include "Capture/ScreenCapturer.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "Capture/ChangedRowsConverter.h"
#include "TDCore/AccessDenied.h"
#include "TDCore/Clock.h"
#include "TDCore/Log.h"
#include "webrtc/api/FrameTrace.h"

namespace td {

namespace {
constexpr auto kIdleTick = std::chrono::milliseconds(250);
constexpr int64_t kIdleAfterNs = 400'000'000;
// While the consumer is behind, how often to look again, and for how long at most (a consumer
// that holds a picture longer than that is stuck, and pictures go out as if it were not there).
constexpr int64_t kBehindPollNs = 1'000'000;
constexpr int64_t kBehindLimitNs = 100'000'000;
// How often a display change is looked at again when the screen changed while capture began anew.
constexpr int kLooksPerChange = 3;
}  // namespace

// One run of capture, from start() to stop(). Used on the capture queue only.
struct ScreenCapturer::Session {
  std::unique_ptr<platform::ScreenGrabber> grabber;
  platform::PixelRect planned;  // the area asked of the grabber, from the displays as last looked at
  platform::PixelRect area;     // what the grabber really holds (global pixels): every picture's area
  int width = 0, height = 0;  // picture size
  bool scaled = false;
  std::shared_ptr<rtc::PixelBufferPool> pool;
  std::unique_ptr<uint8_t, decltype(&std::free)> scratch{nullptr, &std::free};  // BGRA at picture size
  int scratchStride = 0;
  int64_t minIntervalNs = 0;
  int64_t lastCaptureAt = 0;
  bool dirty = true;  // the first picture goes out at once
  bool captureScheduled = false;
  int64_t behindSince = 0;  // when the consumer was first found behind, 0 when it is not
  bool lostReported = false;
  bool ended = false;
  bool replan = false;        // look at the displays again at the next service, even without a notice
  bool mismatchLogged = false;  // a dropped picture of the wrong size was logged (once a run)
  SerialQueue::TimerId idleTimer = 0;
  ChangedRowsConverter converter;
};

ScreenCapturer::ScreenCapturer(int displayIndex, int maxWidth, int fps, bool showsCursor)
    : ScreenCapturer(displayIndex, maxWidth, fps, showsCursor, [] { return platform::connectScreenGrabber(); }) {}

ScreenCapturer::ScreenCapturer(int displayIndex, int maxWidth, int fps, bool showsCursor, GrabberFactory connect)
    : displayIndex_(displayIndex),
      maxWidth_(maxWidth),
      fps_(fps > 0 ? fps : 1),
      showsCursor_(showsCursor),
      connect_(std::move(connect)) {}

ScreenCapturer::~ScreenCapturer() {
  stop();
  queue_.sync([] {});  // let the clean-up queued by stop() run before the queue goes away
}

Rect ScreenCapturer::displayBounds() const {
  std::lock_guard<std::mutex> lock(boundsMutex_);
  return displayBounds_;
}

std::optional<CaptureGeometry> ScreenCapturer::captureGeometry() const {
  std::lock_guard<std::mutex> lock(boundsMutex_);
  return geometry_;
}

std::pair<int, int> ScreenCapturer::pictureSize(int pixelWidth, int pixelHeight, int maxWidth) {
  int width = pixelWidth, height = pixelHeight;
  if (maxWidth < pixelWidth) {
    height = int(int64_t(pixelHeight) * maxWidth / pixelWidth);
    width = maxWidth;
  }
  return {width & ~1, height & ~1};
}

void ScreenCapturer::start(StartCompletion completion) {
  queue_.async([this, completion = std::move(completion)] {
    endSession();  // a second start without stop begins afresh
    std::string error = begin();
    if (completion) completion(error);
  });
}

std::string ScreenCapturer::plan(platform::ScreenGrabber& grabber, Plan& out) const {
  auto displays = grabber.displays();
  // The display chosen by its number when capture first started stays the one captured while it
  // exists, even when displays before it in the list come or go.
  std::string pinned;
  {
    std::lock_guard<std::mutex> lock(boundsMutex_);
    pinned = pinnedName_;
  }
  const platform::DisplayInfo* found = nullptr;
  if (!pinned.empty()) {
    for (const auto& d : displays)
      if (d.name == pinned) found = &d;
    if (!found) return "display " + std::to_string(displayIndex_) + " (" + pinned + ") is gone";
  } else {
    if (displayIndex_ < 0 || size_t(displayIndex_) >= displays.size())
      return AccessDenied("display " + std::to_string(displayIndex_) + " not found (" +
                          std::to_string(displays.size()) + " displays)")
          .description();
    found = &displays[size_t(displayIndex_)];
  }
  out.info = *found;
  const platform::DisplayInfo& info = out.info;
  out.area = platform::PixelRect{int(info.bounds.x * info.scale), int(info.bounds.y * info.scale),
                                 int(info.bounds.width * info.scale), int(info.bounds.height * info.scale)};
  std::tie(out.width, out.height) = pictureSize(out.area.width, out.area.height, maxWidth_);
  if (out.width <= 0 || out.height <= 0)
    return "display " + std::to_string(displayIndex_) + " (" + std::to_string(out.area.width) + "x" +
           std::to_string(out.area.height) + " pixels) is too small to capture at a width of at most " +
           std::to_string(maxWidth_);
  return {};
}

void ScreenCapturer::pin(const Plan& plan) {
  std::lock_guard<std::mutex> lock(boundsMutex_);
  if (pinnedName_.empty()) pinnedName_ = plan.info.name;
  displayBounds_ = plan.info.bounds;
  geometry_ = CaptureGeometry{plan.area.x, plan.area.y, plan.area.width, plan.area.height, plan.width, plan.height,
                              plan.scaled()};
}

std::optional<ScreenCapturer::Problem> ScreenCapturer::probe() {
  std::unique_ptr<platform::ScreenGrabber> grabber;
  try {
    grabber = connect_();
  } catch (const std::exception& e) {
    return Problem{e.what(), true};
  }
  Plan p;
  if (std::string error = plan(*grabber, p); !error.empty()) return Problem{error, false};
  pin(p);
  return std::nullopt;
}

std::string ScreenCapturer::configure(Session& s, Plan p) {
  platform::PixelRect held;
  try {
    held = s.grabber->begin(p.area, showsCursor_);
  } catch (const std::exception& e) {
    return e.what();
  }
  s.planned = p.area;
  // The screen changed between the look at the displays and begin(): capture what the grabber
  // really holds, at the picture size that follows from it, and look at the displays again.
  s.replan = held != p.area;
  if (s.replan) {
    p.area = held;
    std::tie(p.width, p.height) = pictureSize(held.width, held.height, maxWidth_);
    if (p.width <= 0 || p.height <= 0)
      return "display " + std::to_string(displayIndex_) + " (" + std::to_string(held.width) + "x" +
             std::to_string(held.height) + " pixels on the screen) is too small to capture";
  }
  s.area = p.area;
  s.width = p.width;
  s.height = p.height;
  // Without scaling the picture is the area's top-left part (an odd last column or row is left out).
  s.scaled = p.scaled();
  s.pool = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, p.width, p.height, 6);
  s.converter = ChangedRowsConverter{};  // nothing held of another size counts
  s.scratch.reset();
  s.scratchStride = 0;
  if (s.scaled) {
    s.scratchStride = (p.width * 4 + 63) & ~63;
    s.scratch.reset(static_cast<uint8_t*>(std::aligned_alloc(64, size_t(s.scratchStride) * p.height)));
  }
  // Pictures of the old size are no longer the screen: nothing to re-send, nothing to wait for.
  lastBuffer_.reset();
  previousBuffer_.reset();
  s.dirty = true;
  pin(p);
  log("capturing display " + std::to_string(displayIndex_) + " (" + std::to_string(int64_t(p.info.bounds.width)) +
      "x" + std::to_string(int64_t(p.info.bounds.height)) + " pt) at " + std::to_string(p.width) + "x" +
      std::to_string(p.height) + ", " + std::to_string(fps_) + " fps max");
  return {};
}

std::string ScreenCapturer::begin() {
  auto session = std::make_shared<Session>();
  try {
    session->grabber = connect_();
  } catch (const std::exception& e) {
    return e.what();
  }
  Plan p;
  if (std::string error = plan(*session->grabber, p); !error.empty()) return error;
  if (std::string error = configure(*session, p); !error.empty()) return error;
  session->minIntervalNs = 1'000'000'000LL / fps_;
  session->idleTimer = queue_.repeating(kIdleTick, [this] { idleTick(); });
  session_ = session;
  std::weak_ptr<Session> weak = session;
  session->grabber->watch([this, weak] {
    queue_.async([this, weak] {
      if (auto s = weak.lock()) service(s);
    });
  });
  service(session);  // the first picture
  return {};
}

bool ScreenCapturer::follow(Session& s) {
  // When begin() holds less than planned, the screen changed after the look at the displays: look
  // again before any picture of that size goes out (a few times at most; a display that reaches
  // past the screen's edge stays cut to it).
  for (int look = 0; look < kLooksPerChange; ++look) {
    Plan p;
    std::string problem = plan(*s.grabber, p);
    // The same plan as last time: the grabber already holds what it can of it.
    if (problem.empty() && p.area == s.planned) return true;
    if (problem.empty()) problem = configure(s, p);
    if (!problem.empty()) {
      halt(s, problem);
      return false;
    }
    if (s.area == s.planned) return true;
  }
  return true;
}

void ScreenCapturer::halt(Session& s, const std::string& reason) {
  if (s.lostReported) return;
  s.lostReported = true;
  log("screen capture stopped: " + reason);
  if (onStopped) onStopped(reason);
}

void ScreenCapturer::service(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  if (s.ended) return;
  if (s.grabber->process()) {
    s.dirty = true;
    rtc::FrameTrace::mark("damage", monotonicNs());
  }
  if (auto reason = s.grabber->lostReason()) {
    halt(s, *reason);
    return;
  }
  if (s.lostReported) return;
  // The display changed size or place, or displays came or went: follow it, or stop when it is gone.
  bool displaysChanged = s.grabber->takeDisplayChange();
  displaysChanged |= std::exchange(s.replan, false);
  if (displaysChanged && !follow(s)) return;
  if (!s.dirty || s.captureScheduled) return;
  const int64_t now = monotonicNs();
  int64_t wait = s.lastCaptureAt + s.minIntervalNs - now;
  if (s.lastCaptureAt != 0 && wait > 0) {
    // Too soon after the last picture: take the next one when the frame interval is over.
    serviceLater(session, wait);
    return;
  }
  if (consumerBehind()) {
    if (s.behindSince == 0) s.behindSince = now;
    if (now - s.behindSince < kBehindLimitNs) {
      serviceLater(session, kBehindPollNs);
      return;
    }
  }
  s.behindSince = 0;
  if (!capture(s)) {
    // A picture of another size than the session's was dropped: begin anew from the displays as
    // they are now (the plan is forgotten, so even an unchanged one is begun again), and take the
    // next picture after a frame interval.
    s.planned = {};
    s.replan = true;
    s.dirty = true;
    serviceLater(session, s.minIntervalNs);
  }
}

bool ScreenCapturer::consumerBehind() const {
  // The consumer (an encoder) takes the newest picture when it is done with the one before. While
  // the picture before the last one is still held there, the last one is still waiting, and a new
  // picture would only replace it unseen: the grab and conversion would be wasted.
  return previousBuffer_ && previousBuffer_.use_count() > 1;
}

void ScreenCapturer::serviceLater(const std::shared_ptr<Session>& session, int64_t delayNs) {
  Session& s = *session;
  s.captureScheduled = true;
  std::weak_ptr<Session> weak = session;
  queue_.after(std::chrono::nanoseconds(delayNs), [this, weak] {
    auto s = weak.lock();
    if (!s || s->ended) return;
    s->captureScheduled = false;
    service(s);
  });
}

bool ScreenCapturer::capture(Session& s) {
  s.dirty = false;
  s.lastCaptureAt = monotonicNs();
  const int64_t grabbedAt = s.lastCaptureAt;
  platform::GrabbedImage image = s.grabber->grab();
  if (!image) return true;  // nothing grabbed; a grabber that failed reports a display change
  // The grabber, this session and the conversion agree on the size, or the picture is not used.
  if (image.area != s.area || !image.holds(s.area.width, s.area.height)) return dropMismatch(s, image);
  std::shared_ptr<rtc::PixelBuffer> buffer = s.pool->acquire();
  // BT.601 video range, the meaning of I420 buffers on the frame path (the encoder takes them as
  // they are and the stream signals video range).
  if (s.scaled) {
    libyuv::ARGBScale(image.bgra, image.stride, image.area.width, image.area.height, s.scratch.get(), s.scratchStride, s.width,
                      s.height, libyuv::kFilterBilinear);
    libyuv::ARGBToI420(s.scratch.get(), s.scratchStride, buffer->data(0), buffer->stride(0), buffer->data(1),
                       buffer->stride(1), buffer->data(2), buffer->stride(2), s.width, s.height);
  } else {
    // Only the rows this buffer does not hold yet.
    if (!s.converter.convert(image, s.width, s.height, *buffer)) return dropMismatch(s, image);
  }
  previousBuffer_ = std::move(lastBuffer_);
  lastBuffer_ = buffer;
  lastFrameAt_ = monotonicNs();
  rtc::FrameTrace::mark("grab", grabbedAt, lastFrameAt_);
  if (onFrame) onFrame(buffer, lastFrameAt_);
  return true;
}

bool ScreenCapturer::dropMismatch(Session& s, const platform::GrabbedImage& image) {
  if (!s.mismatchLogged) {
    s.mismatchLogged = true;
    log("dropped a picture of " + std::to_string(image.area.width) + "x" + std::to_string(image.area.height) +
        " pixels grabbed for a capture of " + std::to_string(s.area.width) + "x" + std::to_string(s.area.height) +
        "; planning again");
  }
  return false;
}

void ScreenCapturer::idleTick() {
  // Also a chance to notice display changes that come without an event from the server.
  if (session_) service(session_);
  if (!lastBuffer_) return;
  if (monotonicNs() - lastFrameAt_ > kIdleAfterNs) {
    lastFrameAt_ = monotonicNs();
    rtc::FrameTrace::mark("resend", lastFrameAt_, lastFrameAt_);
    if (onFrame) onFrame(lastBuffer_, lastFrameAt_);
  }
}

void ScreenCapturer::endSession() {
  lastBuffer_.reset();
  previousBuffer_.reset();
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session->ended = true;  // pictures already scheduled for this run are dropped
  queue_.cancelTimer(session->idleTimer);
  session->grabber.reset();  // stops its watch thread and closes the connection
}

void ScreenCapturer::stop() {
  // Behind any picture still being handled: end the run and forget the last picture.
  queue_.async([this] { endSession(); });
}

}  // namespace td
