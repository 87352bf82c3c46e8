#pragma once
// The host's single owner of what all viewers share: the peer connection factory, the one screen
// video source and its track "screen0", the frame source that feeds it, the input sink, the cursor
// watcher, the clipboard and the live viewer sessions. Capture runs while at least one viewer is
// connected. Clipboard text and PNG images go both ways: what another program copies on this
// computer goes to every viewer allowed to control (and to view-only viewers only when told so);
// what a viewer sends goes onto this computer's clipboard and to the other viewers; a viewer that
// connects gets what the clipboard holds at once. An image goes nowhere unless it passes checkPng.
//
// Once the last viewer has left, its peer connection has been torn down and no viewer came back
// for heapReleaseDelay after that, the heap's free memory goes back to the system (HeapRelease.h).
//
// Threads: all state (sessions, capturing, the cursor watcher, the idle heap release) lives on the
// main queue; accept() and sessionCount() are called there. Frame forwarding runs on the frame
// source's queue and only touches the video source, which accepts frames from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/PeerIdentity.h"
#include "platform/Clipboard.h"
#include "webrtc/api/PeerConnection.h"

namespace td {

class CursorWatcher;
class PeerSession;
class SignalingConnection;
class WorkerPool;

class HostController : public std::enable_shared_from_this<HostController> {
 public:
  // Initialises WebRTC, installs the low-latency settings and builds the factory, the source and
  // the track. Main thread, once. The controller must be owned by a std::shared_ptr.
  HostController(std::shared_ptr<FrameSource> frames, std::shared_ptr<InputSink> input, std::string hostName,
                 bool tailnetOnly, int64_t maxBitrate, int64_t fps);
  // The same with a factory of the caller's choosing (tests).
  HostController(std::shared_ptr<rtc::PeerConnectionFactory> factory, std::shared_ptr<FrameSource> frames,
                 std::shared_ptr<InputSink> input, std::string hostName, bool tailnetOnly, int64_t maxBitrate,
                 int64_t fps);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // Takes an admitted viewer's signaling connection and runs its session. Main queue.
  void accept(std::shared_ptr<SignalingConnection> connection, PeerIdentity identity);
  // Shares this clipboard with the viewers from now on, in place of the one before. Main queue.
  void useClipboard(std::unique_ptr<platform::Clipboard> clipboard);
  // Whether there is no working clipboard (it could not start, or lost its display). Main queue.
  bool clipboardLost() const { return !clipboard_ || clipboard_->lost(); }
  // Number of live sessions. Main queue.
  int sessionCount() const { return int(sessions_.size()); }
  bool capturing() const { return capturing_; }

  // How long the host stays idle before it releases the heap, and what releasing does
  // (HeapRelease::trim unless replaced). Main queue.
  std::chrono::milliseconds heapReleaseDelay{2000};
  std::function<void()> releaseHeap;
  // Whether view-only viewers get this computer's clipboard too (--share-clipboard-with-viewers).
  // Main queue, before the first viewer.
  bool shareClipboardWithViewers = false;

 private:
  static std::shared_ptr<rtc::PeerConnectionFactory> makeFactory();
  void startCapture();
  void remove(PeerSession& session);
  void tellViewers();
  void stopCapture();
  void releaseHeapWhenIdle();
  void clipboardFromViewer(PeerSession& from, const platform::ClipboardContent& content);

  std::shared_ptr<rtc::PeerConnectionFactory> factory_;
  std::shared_ptr<rtc::VideoSource> videoSource_;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::shared_ptr<FrameSource> frames_;
  std::shared_ptr<InputSink> input_;
  std::string hostName_;
  bool tailnetOnly_;
  int64_t maxBitrate_;
  int64_t fps_;
  std::map<const PeerSession*, std::shared_ptr<PeerSession>> sessions_;
  bool capturing_ = false;
  uint64_t idleSince_ = 0;  // bumped whenever the viewer count leaves or reaches zero
  std::unique_ptr<CursorWatcher> cursor_;
  // The sessions' path lookups: two workers, a few dozen waiting at most; shut down (stopping
  // running lookups) with the controller.
  std::shared_ptr<WorkerPool> lookups_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  // The clipboard's content as last copied here or sent by a viewer.
  platform::ClipboardContent clipboardNow_;
};

}  // namespace td
