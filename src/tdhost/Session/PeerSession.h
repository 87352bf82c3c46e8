#pragma once
// One viewer's connection: its signaling WebSocket, one peer connection that sends the host's
// shared screen track, the "input", "cursor" and "clipboard" data channels, and the periodic
// "stats" and "path" notices. What the host sends on a data channel is bounded by the channel's
// send budget (BoundedChannel), and a connected viewer that sends no RTCP for silenceLimit is ended,
// so a viewer that stops reading or answering never makes the host hold more and more for it.
//
// Threads: all state lives on the main queue (start, message handling, sender tuning, end,
// cursor sending, the timers). WebRTC calls back on its own threads; those callbacks only filter
// candidates, log state changes and hand input to the sink there, and move everything else to the
// main queue. Every callback holds the session weakly unless it must finish what it started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TDCore/InputSink.h"
#include "TDCore/MainQueue.h"
#include "TDCore/Messages.h"
#include "TDCore/PeerIdentity.h"
#include "TDCore/Tailscale.h"
#include "Session/SenderStats.h"
#include "platform/Clipboard.h"
#include "webrtc/api/PeerConnection.h"

namespace td {

class BoundedChannel;
class HeldInput;
class SignalingConnection;
class WorkerPool;

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(PeerIdentity identity, std::shared_ptr<SignalingConnection> signaling,
              std::shared_ptr<rtc::PeerConnectionFactory> factory, std::shared_ptr<rtc::VideoTrack> track,
              bool tailnetOnly, int64_t maxBitrate, int64_t fps, std::weak_ptr<InputSink> input);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Called once when the session has ended (main queue).
  std::function<void(PeerSession&)> onEnd;
  // The latest cursor shape known to the host, if any (main queue).
  std::function<std::optional<CursorShape>()> currentCursor;
  // The latest position of the host's pointer, if known (main queue).
  std::function<std::optional<CursorPosition>()> currentCursorPosition;
  // Where the "path" lookups of a tailnet session run (they block on the `tailscale` tool); without
  // a pool no "path" notice is sent. The client that runs the tool, and how often. Set before start.
  std::shared_ptr<WorkerPool> lookups;
  const Tailscale::Client* tailscale = &Tailscale::Client::shared();
  std::chrono::milliseconds pathInterval{5000};
  // A clipboard text or PNG image the viewer sent, whole (main queue).
  std::function<void(PeerSession&, const platform::ClipboardContent& content)> onClipboard;
  // What this computer's clipboard holds now; sent to the viewer as soon as its "clipboard"
  // channel opens (main queue).
  std::function<platform::ClipboardContent()> currentClipboard;

  // Greets the viewer, builds the peer connection and sends the offer. Main queue, once.
  void start(const std::string& hostName);
  // Ends the session with a logged reason and releases the keys and buttons its viewer still
  // holds; later calls do nothing. Main queue.
  void end(const std::string& reason);
  // The same, telling the viewer first why in words for the page: an "ended" message whose
  // message is viewerReason (the page shows it and does not reconnect on its own).
  void end(const std::string& reason, const std::string& viewerReason);
  // Sends a cursor shape on the "cursor" channel when it is open. Main queue.
  void sendCursor(const CursorShape& shape);
  // Sends where the host's pointer is on the "cursor" channel when it is open. Main queue.
  void sendCursor(const CursorPosition& position);
  // Sends what one copy put on the clipboard on the "clipboard" channel when it is open
  // (clipboardMessages). A copy that finds the channel over its budget waits, replacing the one
  // that waited before, until the channel drains. A view-only viewer gets nothing unless
  // clipboardForViewOnly is set. Main queue.
  void sendClipboard(const platform::ClipboardContent& content);
  void sendClipboard(const std::string& text) { sendClipboard(platform::ClipboardContent{.text = text}); }
  // Whether a view-only viewer gets this computer's clipboard (--share-clipboard-with-viewers).
  // Set before start.
  bool clipboardForViewOnly = false;
  // How long a connected viewer may send no RTCP before the session ends. Set before start.
  std::chrono::milliseconds silenceLimit{20000};

  // The bytes each data channel toward the viewer may hold queued (BoundedChannel).
  static constexpr uint64_t kChannelBudget = 2 << 20;

  // The largest piece of clipboard text in one message: a data channel message stays well below
  // 64 KiB even when every byte needs a six-character JSON escape.
  static constexpr size_t kClipboardPiece = 8 * 1024;
  // The largest piece of an image in one message, in bytes before Base64 (a multiple of three, so
  // that each piece is Base64 of its own): 32 KiB of Base64 per message.
  static constexpr size_t kClipboardImagePiece = 24 * 1024;
  // Splits UTF-8 text into pieces of at most `limit` bytes without cutting a character.
  static std::vector<std::string> clipboardPieces(const std::string& text, size_t limit = kClipboardPiece);
  // The messages of one copy: its text in pieces of at most kClipboardPiece bytes, then its image
  // in pieces (paired with the text when there is both), and a "toolarge" notice for what is
  // above kClipboardLimit or was left out by the clipboard.
  static std::vector<std::string> clipboardMessages(const platform::ClipboardContent& content);

  // Tells the viewer who else is connected (their logins), when that differs from what it was last
  // told; a viewer that was never told of anybody hears nothing while it is alone. Main queue.
  void tellViewers(const std::vector<std::string>& others);

  const PeerIdentity& identity() const { return identity_; }
  // A view-only viewer's input (and clipboard) messages are dropped and counted, never applied.
  PeerRole role() const { return identity_.role; }
  bool viewOnly() const { return identity_.viewOnly(); }
  // Counts one message dropped because the viewer may only watch; the first one is logged, the
  // total when the session ends. Any thread.
  void dropViewOnlyMessage(const char* channel);
  bool tailnetOnly() const { return tailnetOnly_; }
  bool ended() const { return ended_; }

  // ---- the session's rules, as pure functions ----

  // The configuration every session's peer connection uses.
  static rtc::PeerConnectionConfiguration configuration();
  // The data channel settings of "input" and "cursor": ordered, fully reliable, in-band.
  static rtc::DataChannelInit channelInit();
  // The sender codecs reordered H264, AV1, VP9, then the rest; stable within each group.
  static std::vector<rtc::RtpCodecCapability> codecOrder(std::vector<rtc::RtpCodecCapability> codecs);
  // Whether a local candidate may be sent to the viewer.
  static bool allowsCandidate(const std::string& candidate, bool tailnetOnly);

  struct EstimatorBounds {
    int64_t minBps, startBps, maxBps;
    bool operator==(const EstimatorBounds&) const = default;
  };
  // The estimate may fall as low as a slow link (a phone's, a hotel's): video then degrades
  // instead of overrunning the link and stopping.
  static constexpr int64_t kMinEstimateBps = 150'000;
  static EstimatorBounds estimatorBounds(int64_t maxBitrate);

  // One statistics tick: reads the outbound video stream and the active candidate pair from the
  // report, and returns the figures of the "stats" notice when there was a previous sample.
  // previous is replaced by the new sample whenever the report has an outbound video stream.
  static std::optional<SenderStats> statsTick(const rtc::StatsReport& report,
                                              std::optional<SenderStats::Sample>& previous);

 private:
  void handle(const SignalMessage& message);
  void applyAnswer(const std::string& sdp);
  void tuneSender();
  void onLocalCandidate(const rtc::IceCandidate& candidate);
  void onConnectionState(rtc::PeerConnectionState state);
  // Logs, once per session, that no network path to the viewer was found (why: the detail).
  void reportNoPath(const std::string& why);
  void wireChannel(const std::shared_ptr<rtc::DataChannel>& channel);
  void receiveClipboard(const ClipboardMessage& message);
  void receiveClipboardImage(const ClipboardMessage& message);
  // A reply on the clipboard channel that must arrive; ends the session when the channel is full.
  void replyOnClipboardChannel(const ClipboardMessage& message);
  void requestStats();
  void checkAnswering();
  // Sends what waits for room on the bounded channels if there is room now: a fallback for a
  // drain signal that never came, run with the answer check.
  void retryWaitingSends();
  void reportPath();
  void send(const SignalMessage& message);
  std::string who() const;

  const PeerIdentity identity_;
  const std::shared_ptr<SignalingConnection> signaling_;
  const std::shared_ptr<rtc::PeerConnectionFactory> factory_;
  const std::shared_ptr<rtc::VideoTrack> track_;
  const bool tailnetOnly_;
  const int64_t maxBitrate_;
  const int64_t fps_;
  const std::weak_ptr<InputSink> input_;
  // What the viewer holds down; shared with the "input" channel's handler on WebRTC's thread.
  const std::shared_ptr<HeldInput> held_;

  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;        // "input"
  std::shared_ptr<rtc::DataChannel> cursorChannel_;  // "cursor"
  std::shared_ptr<rtc::DataChannel> clipboardChannel_;  // "clipboard"
  std::unique_ptr<BoundedChannel> cursorOut_;     // the "cursor" channel's budget
  std::unique_ptr<BoundedChannel> clipboardOut_;  // the "clipboard" channel's budget
  std::string clipboardIncoming_;  // pieces of the viewer's clipboard text so far
  size_t clipboardIncomingBytes_ = 0;
  // The viewer's image so far, decoded: kept up to kClipboardLimit bytes, counted beyond.
  std::string imageIncoming_;
  size_t imageIncomingBytes_ = 0;
  bool imageIncomingBad_ = false;  // a piece was not Base64
  std::shared_ptr<rtc::RtpSender> sender_;
  std::unique_ptr<RepeatingTimer> pathTimer_;
  std::unique_ptr<RepeatingTimer> statsTimer_;
  std::unique_ptr<RepeatingTimer> answerTimer_;
  uint64_t rtcpHeard_ = 0;                                  // the RTCP count at the last change
  std::chrono::steady_clock::time_point rtcpHeardAt_{};     // when it last changed (or connected)
  std::optional<SenderStats::Sample> prevOut_;
  std::vector<std::string> toldViewers_;       // the last "viewers" list sent
  std::atomic<uint64_t> droppedViewOnly_{0};   // any thread
  // Set while a path lookup is queued or running; the lookup's worker clears it.
  const std::shared_ptr<std::atomic<bool>> pathLookupRunning_ = std::make_shared<std::atomic<bool>>(false);
  std::stop_source lookupStop_;  // requested by end(): a running lookup kills its child
  bool ended_ = false;
  bool connected_ = false;     // the peer connection has been connected at least once
  bool noPathLogged_ = false;  // the no-path line was written for this session
};

}  // namespace td
