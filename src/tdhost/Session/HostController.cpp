#include "Session/HostController.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "PlatformWords.h"
#include "Capture/CursorWatcher.h"
#include "Network/SignalingConnection.h"
#include "Session/HeapRelease.h"
#include "Session/PeerSession.h"
#include "TDCore/LowLatency.h"
#include "TDCore/ScreenVideoDecoderFactory.h"
#include "TDCore/ScreenVideoEncoderFactory.h"
#include "TDCore/Log.h"
#include "TDCore/PngCheck.h"
#include "TDCore/MainQueue.h"
#include "TDCore/WorkerPool.h"

namespace td {

std::shared_ptr<rtc::PeerConnectionFactory> HostController::makeFactory() {
  HeapRelease::boundArenas();
  HeapRelease::mapLargeBlocks();
  rtc::initialize();
  LowLatency::configure();
  return rtc::PeerConnectionFactory::create(std::make_shared<ScreenVideoEncoderFactory>(),
                                            std::make_shared<ScreenVideoDecoderFactory>());
}

HostController::HostController(std::shared_ptr<FrameSource> frames, std::shared_ptr<InputSink> input,
                               std::string hostName, bool tailnetOnly, int64_t maxBitrate, int64_t fps)
    : HostController(makeFactory(), std::move(frames), std::move(input), std::move(hostName), tailnetOnly,
                     maxBitrate, fps) {}

HostController::HostController(std::shared_ptr<rtc::PeerConnectionFactory> factory,
                               std::shared_ptr<FrameSource> frames, std::shared_ptr<InputSink> input,
                               std::string hostName, bool tailnetOnly, int64_t maxBitrate, int64_t fps)
    : factory_(std::move(factory)),
      frames_(std::move(frames)),
      input_(std::move(input)),
      hostName_(std::move(hostName)),
      tailnetOnly_(tailnetOnly),
      maxBitrate_(maxBitrate),
      fps_(fps) {
  releaseHeap = [] { HeapRelease::trim(); };
  lookups_ = std::make_shared<WorkerPool>("tdhost.lookup", 2, 64);
  videoSource_ = factory_->videoSource(true);
  track_ = factory_->videoTrack(videoSource_, "screen0");

  std::weak_ptr<FrameSource> weakFrames = frames_;
  cursor_ = std::make_unique<CursorWatcher>([weakFrames] {
    auto frames = weakFrames.lock();
    return frames ? frames->displayBounds().width : 0.0;
  });
  cursor_->captureGeometry = [weakFrames]() -> std::optional<CaptureGeometry> {
    auto frames = weakFrames.lock();
    return frames ? frames->captureGeometry() : std::nullopt;
  };
  // At most one position per captured frame, and never more than 60 a second.
  const int64_t positionsPerSecond = std::clamp<int64_t>(fps_, 1, 60);
  cursor_->moveInterval = std::chrono::milliseconds((1000 + positionsPerSecond - 1) / positionsPerSecond);

  // Frames go straight into the shared source: no copy, no scaling, no dropping here.
  frames_->onFrame = [source = videoSource_](const std::shared_ptr<rtc::PixelBuffer>& buffer, int64_t timestampNs) {
    rtc::VideoFrame frame;
    frame.buffer = buffer;
    frame.rotation = 0;
    frame.timestampNs = timestampNs;
    source->pushFrame(frame);
  };
}

// The frame forwarding holds only the video source, so it may outlive the controller.
HostController::~HostController() { lookups_->shutdown(); }

void HostController::accept(std::shared_ptr<SignalingConnection> connection, PeerIdentity identity) {
  std::weak_ptr<HostController> weak = weak_from_this();
  if (!cursor_->onChange) {
    // The cursor broadcast: every session with an open cursor channel gets the new shape and
    // the pointer's new position.
    cursor_->onChange = [weak](const CursorShape& shape) {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [key, session] : self->sessions_) session->sendCursor(shape);
    };
    cursor_->onPosition = [weak](const CursorPosition& position) {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [key, session] : self->sessions_) session->sendCursor(position);
    };
  }

  if (!frames_->onStopped) {
    // Capture that ends by itself (the shared display or the display server is gone) ends every
    // session, with the reason for the viewers' pages. Set before the first start.
    frames_->onStopped = [weak](const std::string& reason) {
      MainQueue::post([weak, reason] {
        auto self = weak.lock();
        if (!self || !self->capturing_) return;
        auto sessions = self->sessions_;
        for (auto& [key, session] : sessions)
          session->end("capture stopped", "The host cannot capture its screen any more: " + reason + ".");
      });
    };
  }

  log("client connected: " + identity.login + " on " + identity.node + " (" + identity.ip + ")");
  const bool loopback = identity.ip == "::1" || identity.ip.rfind("127.", 0) == 0;
  const bool restricted = tailnetOnly_ && !loopback;

  auto session = std::make_shared<PeerSession>(identity, std::move(connection), factory_, track_, restricted,
                                               maxBitrate_, fps_, input_);
  session->onEnd = [weak](PeerSession& ended) {
    if (auto self = weak.lock()) self->remove(ended);
  };
  session->lookups = lookups_;
  session->clipboardForViewOnly = shareClipboardWithViewers;
  session->onClipboard = [weak](PeerSession& from, const platform::ClipboardContent& content) {
    if (auto self = weak.lock()) self->clipboardFromViewer(from, content);
  };
  session->currentClipboard = [weak]() -> platform::ClipboardContent {
    auto self = weak.lock();
    return self ? self->clipboardNow_ : platform::ClipboardContent{};
  };
  session->currentCursor = [weak]() -> std::optional<CursorShape> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->cursor_->current();
  };
  session->currentCursorPosition = [weak]() -> std::optional<CursorPosition> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->cursor_->position();
  };
  if (sessions_.empty()) ++idleSince_;  // a pending heap release is off
  sessions_[session.get()] = session;

  if (!capturing_) {
    capturing_ = true;
    startCapture();
  }
  session->start(hostName_);
  tellViewers();
}

// Every session hears who else is connected, by login, in alphabetical order.
void HostController::tellViewers() {
  for (auto& [key, session] : sessions_) {
    std::vector<std::string> others;
    for (auto& [otherKey, other] : sessions_) {
      if (other == session || other->ended()) continue;
      const auto& id = other->identity();
      others.push_back(id.login.empty() ? id.displayName : id.login);
    }
    std::sort(others.begin(), others.end());
    session->tellViewers(others);
  }
}

void HostController::useClipboard(std::unique_ptr<platform::Clipboard> clipboard) {
  std::weak_ptr<HostController> weak = weak_from_this();
  // The clipboard calls from its own thread; the sessions are reached on the main queue. Copies
  // made faster than the main queue takes them replace each other: one waits at most.
  struct Latest {
    std::mutex mutex;
    std::optional<platform::ClipboardContent> content;
  };
  auto latest = std::make_shared<Latest>();
  clipboard->onChange = [weak, latest](platform::ClipboardContent copied) {
    {
      std::lock_guard lock(latest->mutex);
      const bool queued = latest->content.has_value();
      latest->content = std::move(copied);
      if (queued) return;
    }
    MainQueue::post([weak, latest] {
      platform::ClipboardContent content;
      {
        std::lock_guard lock(latest->mutex);
        if (!latest->content) return;
        content = std::move(*latest->content);
        latest->content.reset();
      }
      auto self = weak.lock();
      if (!self) return;
      if (content.textTooLarge)
        log("clipboard: " + std::to_string(content.textTooLarge) +
            " bytes of text copied on this computer, more than 1 MiB: not sent to viewers");
      if (content.pngTooLarge)
        log("clipboard: " + std::to_string(content.pngTooLarge) +
            " bytes of image copied on this computer, more than 1 MiB: not sent to viewers");
      if (content.png) {
        if (const PngCheck check = checkPng(*content.png); !check) {
          log("clipboard: the image copied on this computer is not sent to viewers: " + std::string(check.problem));
          content.png.reset();
        }
      }
      self->clipboardNow_ = std::move(content);
      for (auto& [key, session] : self->sessions_) session->sendClipboard(self->clipboardNow_);
    });
  };
  std::string error = clipboard->start();
  if (!error.empty()) {
    log("clipboard not shared: " + error);
    return;
  }
  clipboard_ = std::move(clipboard);
}

void HostController::clipboardFromViewer(PeerSession& from, const platform::ClipboardContent& content) {
  if (clipboard_) clipboard_->set(content);
  clipboardNow_ = content;
  for (auto& [key, session] : sessions_)
    if (session.get() != &from) session->sendClipboard(content);
}

void HostController::startCapture() {
  std::weak_ptr<HostController> weak = weak_from_this();
  frames_->start([weak](std::string error) {
    MainQueue::post([weak, error] {
      auto self = weak.lock();
      if (!self) return;
      if (error.empty()) {
        self->cursor_->start();
        if (self->sessions_.empty()) self->stopCapture();
        return;
      }
      log("could not start capture: " + error);
      log(std::string(PlatformWords::captureRemedy()));
      self->capturing_ = false;
      // Each session removes itself through its end callback; the viewer learns why.
      auto sessions = self->sessions_;
      for (auto& [key, session] : sessions)
        session->end("capture failed", "The host cannot capture its screen: " + error + ".");
    });
  });
}

void HostController::stopCapture() {
  capturing_ = false;
  frames_->stop();
  cursor_->stop();
  log("no clients left; capture stopped");
}

void HostController::remove(PeerSession& session) {
  auto it = sessions_.find(&session);
  if (it == sessions_.end()) return;
  sessions_.erase(it);  // the session keeps itself alive until its end() has returned
  tellViewers();
  if (sessions_.empty() && capturing_) stopCapture();
  if (sessions_.empty()) releaseHeapWhenIdle();
}

// The ended sessions' peer connections are torn down in the background; once that is done and the
// host is still idle a moment later, what they freed goes back to the system.
void HostController::releaseHeapWhenIdle() {
  const uint64_t idle = ++idleSince_;
  std::weak_ptr<HostController> weak = weak_from_this();
  rtc::afterClosedConnectionsTornDown([weak, idle] {
    MainQueue::post([weak, idle] {
      auto self = weak.lock();
      if (!self || self->idleSince_ != idle) return;
      MainQueue::after(self->heapReleaseDelay, [weak, idle] {
        auto self = weak.lock();
        if (!self || self->idleSince_ != idle || !self->sessions_.empty()) return;
        if (self->releaseHeap) self->releaseHeap();
      });
    });
  });
}

}  // namespace td
