/*
 * Runs one viewer's connection from greeting to teardown. start() sends the welcome, builds the
 * peer connection with its track and three data channels, and sends an offer; handle() takes the
 * answer and the viewer's candidates, after which the sender is tuned. Timers then watch
 * statistics, network path and silence. Work that changes the session is posted from WebRTC's
 * threads to the main queue, while input events go straight to the sink. Failures and departures
 * lead to end(), which takes effect once, guarded by ended_, and releases held input before
 * telling the owner through onEnd.
 */
#include "Session/PeerSession.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Network/SignalingConnection.h"
#include "PlatformWords.h"
#include "Session/BoundedChannel.h"
#include "Session/HeldInput.h"
#include "TDCore/Base64.h"
#include "TDCore/Log.h"
#include "TDCore/PngCheck.h"
#include "TDCore/Tailscale.h"
#include "TDCore/WorkerPool.h"

namespace td {

namespace {

// Serves both as the timer period in start() and as the elapsed time in statsTick(), so the
// computed rates follow when it changes.
constexpr auto kStatsInterval = std::chrono::milliseconds(3000);
// How long a viewer that has answered may go without a working candidate pair before the missing
// network path is logged (the browser client says so to its user after the same time).
constexpr auto kNoPathAfter = std::chrono::milliseconds(10000);

// Sort rank, lowest first. Case does not matter: "h264" and "H264" both give 0, and a name not
// listed here, such as VP8, gives 3.
int codecPriority(const std::string& name) {
  std::string upper = name;
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "H264") return 0;
  if (upper == "AV1") return 1;
  if (upper == "VP9") return 2;
  return 3;
}

}  // namespace

// held_ is shared because the input channel's callback keeps its own reference on WebRTC's thread
// and may outlive the session; the sink is held weakly, so a session does not keep it alive.
PeerSession::PeerSession(PeerIdentity identity, std::shared_ptr<SignalingConnection> signaling,
                         std::shared_ptr<rtc::PeerConnectionFactory> factory, std::shared_ptr<rtc::VideoTrack> track,
                         bool tailnetOnly, int64_t maxBitrate, int64_t fps, std::weak_ptr<InputSink> input)
    : identity_(std::move(identity)),
      signaling_(std::move(signaling)),
      factory_(std::move(factory)),
      track_(std::move(track)),
      tailnetOnly_(tailnetOnly),
      maxBitrate_(maxBitrate),
      fps_(fps),
      input_(std::move(input)),
      held_(std::make_shared<HeldInput>()) {}

PeerSession::~PeerSession() {
  // WebRTC may still hold the objects for a moment; nothing of theirs may call back into us.
  for (auto* channel : {&channel_, &cursorChannel_, &clipboardChannel_}) {
    if (*channel) {
      (*channel)->onStateChange = nullptr;
      (*channel)->onMessage = nullptr;
      (*channel)->onBufferedAmountLow = nullptr;
    }
  }
}

// ---- rules ----

rtc::PeerConnectionConfiguration PeerSession::configuration() {
  // With no ICE servers, no STUN or TURN candidates are gathered, so the two machines must reach
  // each other directly. Bundling and required RTCP multiplexing put media, RTCP and data channels
  // on one transport, so a single working candidate pair carries everything.
  rtc::PeerConnectionConfiguration config;
  config.iceServers = {};
  config.bundlePolicy = rtc::BundlePolicy::MaxBundle;
  config.rtcpMuxPolicy = rtc::RtcpMuxPolicy::Require;
  config.continualGatheringPolicy = rtc::ContinualGatheringPolicy::GatherOnce;
  return config;
}

// Leaving both retransmit limits unset makes a channel fully reliable. Together with ordering this
// matters for input, where a lost key-up would leave a key down, and for the clipboard, whose
// pieces are joined in order of arrival. Not being pre-negotiated, the channels are announced to
// the viewer in-band.
rtc::DataChannelInit PeerSession::channelInit() {
  rtc::DataChannelInit init;
  init.ordered = true;
  init.maxRetransmits.reset();
  init.maxPacketLifeTime.reset();
  init.negotiated = false;
  init.id.reset();
  return init;
}

// The sort is stable, so entries of one codec keep WebRTC's own order: VP8, H264 (a), AV1, H264
// (b) becomes H264 (a), H264 (b), AV1, VP8.
std::vector<rtc::RtpCodecCapability> PeerSession::codecOrder(std::vector<rtc::RtpCodecCapability> codecs) {
  std::stable_sort(codecs.begin(), codecs.end(), [](const auto& a, const auto& b) {
    return codecPriority(a.name) < codecPriority(b.name);
  });
  return codecs;
}

// A candidate line is split at spaces into foundation, component, transport, priority and address,
// so the address is piece 4 counted from 0. A line with four pieces or fewer, such as an empty end
// marker, has no address to test and passes.
bool PeerSession::allowsCandidate(const std::string& candidate, bool tailnetOnly) {
  if (!tailnetOnly) return true;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= candidate.size()) {
    size_t space = candidate.find(' ', start);
    if (space == std::string::npos) space = candidate.size();
    // Runs of spaces give no empty pieces, which would shift the address away from index 4.
    if (space > start) pieces.push_back(candidate.substr(start, space - start));
    start = space + 1;
  }
  if (pieces.size() <= 4) return true;
  return Tailscale::isTailnetAddress(pieces[4]);
}

// No bound may exceed the configured maximum: at 8,000,000 the estimator starts at 8,000,000
// instead of 15,000,000, while at 40,000,000 it starts at 15,000,000 and may climb from there.
PeerSession::EstimatorBounds PeerSession::estimatorBounds(int64_t maxBitrate) {
  return {std::min<int64_t>(maxBitrate, kMinEstimateBps), std::min<int64_t>(maxBitrate, 15'000'000), maxBitrate};
}

// Rates need two samples, so the first usable report only becomes the baseline in previous and
// returns nothing; a later one is compared with it and then takes its place.
std::optional<SenderStats> PeerSession::statsTick(const rtc::StatsReport& report,
                                                  std::optional<SenderStats::Sample>& previous) {
  auto sample = SenderStats::sample(report);
  if (!sample) return std::nullopt;
  std::optional<SenderStats> stats;
  constexpr double seconds = std::chrono::duration<double>(kStatsInterval).count();
  if (previous) stats = SenderStats::between(*previous, *sample, seconds);
  previous = std::move(sample);
  return stats;
}

// ---- lifecycle ----

std::string PeerSession::who() const { return identity_.login + "@" + identity_.node; }

void PeerSession::send(const SignalMessage& message) { signaling_->send(message); }

// Needs the session to be owned by a shared_ptr already, since the callbacks are built from
// weak_from_this(). They hold it weakly because the session owns the objects they are stored in,
// and a strong reference would form a cycle.
void PeerSession::start(const std::string& hostName) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  signaling_->onMessage = [weak](const SignalMessage& message) {
    if (auto self = weak.lock()) self->handle(message);
  };
  signaling_->onClose = [weak] {
    if (auto self = weak.lock()) self->end("signaling closed");
  };

  SignalMessage welcome;
  welcome.type = "welcome";
  welcome.host = hostName;
  welcome.user = identity_.displayName.empty() ? identity_.login : identity_.displayName;
  welcome.role = viewOnly() ? "view" : "control";
  send(welcome);

  pc_ = factory_->peerConnection(configuration());
  if (!pc_) {
    // end() copes with the null connection, channels and timers at this point, so the owner still
    // gets its onEnd.
    end("could not create peer connection");
    return;
  }
  pc_->onIceCandidate = [weak](const rtc::IceCandidate& candidate) {
    if (auto self = weak.lock()) self->onLocalCandidate(candidate);
  };
  pc_->onConnectionStateChange = [weak](rtc::PeerConnectionState state) {
    if (auto self = weak.lock()) self->onConnectionState(state);
  };
  pc_->onDataChannel = [](std::shared_ptr<rtc::DataChannel>) {};  // the viewer's own channels are ignored

  rtc::TransceiverInit init;
  init.direction = rtc::TransceiverDirection::SendOnly;
  init.streamIds = {"screen"};
  // The track, the codec preferences and the channels are all set up before createOffer(), so the
  // first offer describes them and no second negotiation is needed.
  auto transceiver = pc_->addTransceiver(track_, init);
  if (transceiver) sender_ = transceiver->sender();

  auto codecs = codecOrder(factory_->rtpSenderCapabilities());
  if (transceiver) transceiver->setCodecPreferences(codecs);
  if (std::getenv("TD_DEBUG")) {
    std::string list;
    for (const auto& codec : codecs) {
      if (!list.empty()) list += ", ";
      list += codec.name + "/video/" + codec.name;
    }
    log("codec order: " + list);
  }

  channel_ = pc_->createDataChannel("input", channelInit());
  cursorChannel_ = pc_->createDataChannel("cursor", channelInit());
  clipboardChannel_ = pc_->createDataChannel("clipboard", channelInit());
  // Only these two channels get an outgoing queue; the host sends nothing on the input channel.
  if (cursorChannel_) cursorOut_ = std::make_unique<BoundedChannel>(cursorChannel_, kChannelBudget);
  if (clipboardChannel_) clipboardOut_ = std::make_unique<BoundedChannel>(clipboardChannel_, kChannelBudget);
  wireChannel(channel_);
  wireChannel(cursorChannel_);
  wireChannel(clipboardChannel_);

  // The callbacks take their own reference to the connection, so they need not go through a
  // session that may be gone by then.
  auto pc = pc_;
  pc_->createOffer([weak, pc](std::optional<rtc::SessionDescription> offer, const std::string& error) {
    MainQueue::post([weak, pc, offer = std::move(offer), error] {
      auto self = weak.lock();
      if (!self) return;
      if (!offer) {
        self->end("createOffer failed: " + (error.empty() ? std::string("?") : error));
        return;
      }
      // From here the session is held strongly, so it is still there to send the offer or report
      // the failure.
      pc->setLocalDescription(*offer, [self, sdp = offer->sdp](const std::string& error) {
        MainQueue::post([self, sdp, error] {
          if (!error.empty()) {
            self->end("setLocalDescription failed: " + error);
            return;
          }
          // The session may have ended while the description was being applied; an offer would
          // then go to a closed signaling connection.
          if (self->ended_) return;
          SignalMessage message;
          message.type = "offer";
          message.sdp = sdp;
          self->send(message);
        });
      });
    });
  });

  statsTimer_ = repeating(kStatsInterval, [weak] {
    if (auto self = weak.lock()) self->requestStats();
  });
  // Ticks four times within the silence limit, but no faster than every 50 ms and no slower than
  // every second: a limit of 2 s gives 500 ms, 20 s gives 1000 ms and 100 ms gives 50 ms.
  answerTimer_ = repeating(std::clamp<std::chrono::milliseconds>(silenceLimit / 4, std::chrono::milliseconds(50),
                                                                 std::chrono::milliseconds(1000)),
                           [weak] {
                             if (auto self = weak.lock()) {
                               self->checkAnswering();
                               self->retryWaitingSends();
                             }
                           });
  if (tailnetOnly_) {
    pathTimer_ = repeating(pathInterval, [weak] {
      if (auto self = weak.lock()) self->reportPath();
    });
    // The timer's first tick comes a whole interval later, so the first lookup is started by hand.
    reportPath();
  }
}

// Picks the handlers by channel label and by the viewer's role; a null channel, one that could not
// be created, is skipped.
void PeerSession::wireChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  if (!channel) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  const std::string label = channel->label();
  // Tested before the normal input and clipboard cases, so a view-only viewer's messages are
  // counted without being decoded.
  if ((label == "input" || label == "clipboard") && viewOnly()) {
    // Nothing a view-only viewer sends is applied; the session only keeps count.
    channel->onMessage = [weak, name = label == "input" ? "input" : "clipboard"](const std::string&, bool) {
      if (auto self = weak.lock()) self->dropViewOnlyMessage(name);
    };
  } else if (label == "input") {
    // Input goes to the sink right here on WebRTC's thread: no queue hop, no coalescing.
    channel->onMessage = [input = input_, held = held_](const std::string& data, bool) {
      // The session is not consulted here: HeldInput has its own lock and drops whatever arrives
      // after end() has released it. Messages that do not decode are ignored.
      auto event = JSON::decodeInput(data);
      if (!event) return;
      if (auto sink = input.lock()) held->forward(*event, *sink);
    };
  } else if (label == "clipboard") {
    channel->onMessage = [weak](const std::string& data, bool) {
      // Decoding stays on WebRTC's thread; the partly assembled clipboard belongs to the main
      // queue, so a valid message is moved there.
      auto message = JSON::decodeClipboard(data);
      if (!message) return;
      MainQueue::post([weak, message = std::move(*message)] {
        if (auto self = weak.lock()) self->receiveClipboard(message);
      });
    };
  } else {
    channel->onMessage = [](const std::string&, bool) {};
  }
  if (label == "cursor") {
    channel->onStateChange = [weak](rtc::DataChannelState state) {
      // sendCursor() drops whatever comes before the channel is open, so a newcomer would see no
      // cursor until its next change if the current state were not sent now.
      if (state != rtc::DataChannelState::Open) return;
      MainQueue::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A new viewer gets the shape first, then where it is.
        if (auto shape = self->currentCursor ? self->currentCursor() : std::nullopt) self->sendCursor(*shape);
        if (auto at = self->currentCursorPosition ? self->currentCursorPosition() : std::nullopt) self->sendCursor(*at);
      });
    };
  } else if (label == "clipboard") {
    // A viewer that has just come gets what is on the clipboard now, without waiting for a copy.
    channel->onStateChange = [weak](rtc::DataChannelState state) {
      if (state != rtc::DataChannelState::Open) return;
      MainQueue::post([weak] {
        auto self = weak.lock();
        if (!self || self->ended_ || !self->currentClipboard) return;
        const platform::ClipboardContent content = self->currentClipboard();
        // Only the text and image are copied over, without the too-large counts, so a newcomer
        // gets no notice about a copy made before it came.
        if (content.text || content.png) self->sendClipboard(platform::ClipboardContent{.text = content.text, .png = content.png});
      });
    };
  } else {
    channel->onStateChange = [](rtc::DataChannelState) {};
  }
  // The transport took what was queued: what waited for room goes now.
  channel->onBufferedAmountLow = [weak, label] {
    // The outgoing queues are used on the main queue, so draining them is posted there instead of
    // being done on the callback's thread.
    MainQueue::post([weak, label] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      if (label == "cursor" && self->cursorOut_) self->cursorOut_->drained();
      if (label == "clipboard" && self->clipboardOut_) self->clipboardOut_->drained();
    });
  };
}

// Runs on WebRTC's thread, hence the atomic counter. fetch_add returns the value before the
// addition, so only the first dropped message is logged; end() logs the total.
void PeerSession::dropViewOnlyMessage(const char* channel) {
  if (droppedViewOnly_.fetch_add(1) == 0)
    log("session " + who() + ": view only; dropping its " + channel + " messages");
}

// The owner calls this for its sessions on each arrival and departure; a list equal to the last
// one sent is not sent again.
void PeerSession::tellViewers(const std::vector<std::string>& others) {
  if (ended_ || others == toldViewers_) return;
  toldViewers_ = others;
  SignalMessage message;
  message.type = "viewers";
  message.viewers = others;
  send(message);
}

// A shape supersedes the shape before it, a position the position before it; a shape waiting
// for room goes before a waiting position.
void PeerSession::sendCursor(const CursorShape& shape) {
  // A non-null cursorOut_ implies a non-null cursorChannel_, so this order of tests also guards
  // the readyState() call.
  if (ended_ || !cursorOut_ || cursorChannel_->readyState() != rtc::DataChannelState::Open) return;
  auto json = JSON::encode(shape);
  if (!json) return;
  cursorOut_->sendLatest(0, {std::move(*json)});
}

void PeerSession::sendCursor(const CursorPosition& position) {
  if (ended_ || !cursorOut_ || cursorChannel_->readyState() != rtc::DataChannelState::Open) return;
  auto json = JSON::encode(position);
  if (!json) return;
  // Uses slot 1 where shapes use 0, so a new position cannot push out a shape that is still
  // waiting.
  cursorOut_->sendLatest(1, {std::move(*json)});
}

// ---- clipboard ----

std::vector<std::string> PeerSession::clipboardPieces(const std::string& text, size_t limit) {
  // Cuts UTF-8 text into pieces of at most limit bytes without splitting a character, so that each
  // piece of valid text is valid by itself.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // UTF-8 continuation bytes have the form 10xxxxxx. With limit 2 and the bytes 61 C3 A9, the
    // first cut falls on A9 and backs up to 1, giving "61" and then "C3 A9". The end of the text
    // never counts as a continuation, so the last piece is not shortened.
    auto continues = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; };
    // Back up to the start of a character; a character longer than the limit goes whole.
    size_t end = std::min(text.size(), start + limit);
    while (end > start && continues(end)) --end;
    // Backing up reached the start, so the cut would be empty and the loop would never advance.
    // With limit 1 and the bytes C3 A9, end goes to 1, past A9 to 2, and both bytes go together.
    if (end == start)
      for (end = start + 1; continues(end);) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  if (pieces.empty()) pieces.emplace_back();  // an empty clipboard is one empty piece
  return pieces;
}

// Turns one clipboard content into the JSON messages for it, text before image. Content over the
// limit is replaced by a "toolarge" notice with its size, so the viewer learns that something was
// copied.
std::vector<std::string> PeerSession::clipboardMessages(const platform::ClipboardContent& content) {
  std::vector<std::string> out;
  auto add = [&](const ClipboardMessage& message) {
    if (auto json = JSON::encode(message)) out.push_back(std::move(*json));
  };
  auto tooLarge = [&](size_t bytes, std::optional<std::string> type) {
    add(ClipboardMessage{.t = "toolarge", .bytes = int64_t(bytes), .type = std::move(type)});
  };
  bool textSent = false;
  if (content.text && content.text->size() > kClipboardLimit) {
    tooLarge(content.text->size(), std::nullopt);
  } else if (content.text) {
    auto pieces = clipboardPieces(*content.text);
    for (size_t i = 0; i < pieces.size(); ++i) {
      ClipboardMessage message{.t = "text", .text = std::move(pieces[i])};
      // Only the last piece lacks the flag, which is how the receiver knows the text is complete:
      // three pieces carry true, true and nothing.
      if (i + 1 < pieces.size()) message.more = true;
      add(message);
    }
    textSent = true;
  }
  // A non-zero count stands for text that was left out of the content for its size, so only the
  // notice can be sent.
  if (content.textTooLarge) tooLarge(content.textTooLarge, std::nullopt);
  if (content.png && content.png->size() > kClipboardLimit) {
    tooLarge(content.png->size(), "image/png");
  } else if (content.png) {
    const std::string& png = *content.png;
    // The test for 0 lets an empty image still produce one message. An image of exactly two pieces
    // sends the first with more set and the second without, then stops.
    for (size_t at = 0; at < png.size() || at == 0; at += kClipboardImagePiece) {
      const std::string_view piece = std::string_view(png).substr(at, kClipboardImagePiece);
      ClipboardMessage message{.t = "image", .type = "image/png", .data = encodeBase64(piece)};
      if (at + kClipboardImagePiece < png.size()) message.more = true;
      // Marks the image as belonging to the text sent just before it, from the same copy.
      if (textSent) message.paired = true;
      add(message);
    }
  }
  if (content.pngTooLarge) tooLarge(content.pngTooLarge, "image/png");
  return out;
}

void PeerSession::sendClipboard(const platform::ClipboardContent& content) {
  if (ended_ || !clipboardOut_ || clipboardChannel_->readyState() != rtc::DataChannelState::Open) return;
  // This is the one gate for view-only viewers, and it covers the greeting sent when the channel
  // opens as well as later copies.
  if (viewOnly() && !clipboardForViewOnly) return;
  clipboardOut_->sendLatest(0, clipboardMessages(content));
}

// A reply answers one particular message, so it goes through send() and not sendLatest(), where a
// newer one could take its place. When the queue refuses it, the session ends.
void PeerSession::replyOnClipboardChannel(const ClipboardMessage& message) {
  auto json = JSON::encode(message);
  if (!json || !clipboardOut_) return;
  if (!clipboardOut_->send(*json))
    end("the viewer reads nothing on its clipboard channel (" + std::to_string(kChannelBudget) + " bytes queued)",
        "The host ended the session: this browser stopped reading what the host sends.");
}

// The viewer's pieces are put together here; a text above the limit is dropped whole.
void PeerSession::receiveClipboard(const ClipboardMessage& message) {
  if (ended_) return;
  if (message.t == "toolarge") {
    log("session " + who() + ": the viewer's clipboard " + (message.type ? "image" : "text") + " (" +
        std::to_string(message.bytes.value_or(0)) + " bytes) is over the limit and stayed there");
    return;
  }
  if (message.t == "image") {
    receiveClipboardImage(message);
    return;
  }
  if (message.t != "text" || !message.text) return;
  // The count goes on past the limit while the stored text stops growing, which bounds memory and
  // still gives the log the full size. With a 1 MiB limit and pieces of 600, 600 and 100 KiB, only
  // the first is stored; the count never drops back, so the third cannot be joined after a gap.
  clipboardIncomingBytes_ += message.text->size();
  if (clipboardIncomingBytes_ <= kClipboardLimit) clipboardIncoming_ += *message.text;
  if (message.more.value_or(false)) return;
  // The state is reset before the size is judged, so a dropped text leaves nothing behind for the
  // next one. The clear() is needed because a moved-from string has no specified content.
  std::string text = std::move(clipboardIncoming_);
  const size_t bytes = clipboardIncomingBytes_;
  clipboardIncoming_.clear();
  clipboardIncomingBytes_ = 0;
  if (bytes > kClipboardLimit) {
    log("session " + who() + ": clipboard text of " + std::to_string(bytes) + " bytes dropped (more than 1 MiB)");
    return;
  }
  if (onClipboard) onClipboard(*this, platform::ClipboardContent{.text = std::move(text)});
}

// The image's pieces are decoded as they come; only a whole PNG file of at most the limit is
// passed on, anything else is dropped whole (and the viewer told when it is not a PNG file).
void PeerSession::receiveClipboardImage(const ClipboardMessage& message) {
  // An absent type compares unequal to the string, so it is rejected as well.
  if (message.type != "image/png" || !message.data) return;
  // After one bad piece the rest are skipped but still followed up to the last, so the viewer gets
  // a single refusal per image instead of one per piece.
  if (!imageIncomingBad_) {
    auto piece = decodeBase64Strict(*message.data);
    if (!piece) {
      imageIncomingBad_ = true;
    } else {
      imageIncomingBytes_ += piece->size();
      if (imageIncomingBytes_ <= kClipboardLimit) imageIncoming_ += *piece;
    }
  }
  if (message.more.value_or(false)) return;
  std::string png = std::move(imageIncoming_);
  const size_t bytes = imageIncomingBytes_;
  const bool bad = imageIncomingBad_;
  imageIncoming_.clear();
  imageIncomingBytes_ = 0;
  imageIncomingBad_ = false;
  if (bytes > kClipboardLimit) {
    log("session " + who() + ": clipboard image of " + std::to_string(bytes) + " bytes dropped (more than 1 MiB)");
    return;
  }
  // With a bad piece the collected bytes are incomplete, so that reason is reported and the PNG
  // check is not run.
  const PngCheck check = bad ? PngCheck{.problem = "not Base64"} : checkPng(png);
  if (!check) {
    log("session " + who() + ": clipboard image refused: " +
        (bad ? std::string(check.problem) : "not a PNG file (" + std::string(check.problem) + ")"));
    replyOnClipboardChannel(ClipboardMessage{.t = "refused", .type = "image/png"});
    return;
  }
  if (onClipboard) onClipboard(*this, platform::ClipboardContent{.png = std::move(png)});
}

// Signaling may deliver messages before the connection exists or after the session has ended; both
// are ignored, as are unknown types.
void PeerSession::handle(const SignalMessage& message) {
  if (!pc_ || ended_) return;
  if (message.type == "answer") {
    if (message.sdp) applyAnswer(*message.sdp);
  } else if (message.type == "ice") {
    if (!message.candidate) return;
    rtc::IceCandidate candidate;
    candidate.candidate = *message.candidate;
    candidate.sdpMid = message.sdpMid;
    candidate.sdpMLineIndex = message.sdpMLineIndex.value_or(0);
    // A candidate that cannot be added is passed over, since another one may still work.
    pc_->addIceCandidate(candidate, [](const std::string&) {});
  } else if (message.type == "bye") {
    end("client left");
  }
}

void PeerSession::applyAnswer(const std::string& sdp) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  pc_->setRemoteDescription({rtc::SdpType::Answer, sdp}, [weak](const std::string& error) {
    MainQueue::post([weak, error] {
      auto self = weak.lock();
      if (!self) return;
      if (!error.empty()) {
        self->end("setRemoteDescription failed: " + error);
        return;
      }
      if (self->ended_) return;
      // Runs only once the answer has been accepted and the session is still live.
      self->tuneSender();
      // A viewer that answered but finds no candidate pair in time has no network path to us;
      // the page tells its user the same after the same wait.
      MainQueue::after(kNoPathAfter, [weak] {
        // connected_ is never cleared once set, so a viewer that connected and then lost its link
        // within the wait is not reported as having no path.
        auto self = weak.lock();
        if (self && !self->ended_ && !self->connected_)
          self->reportNoPath("no working candidate pair within " + std::to_string(kNoPathAfter.count() / 1000) + " s");
      });
    });
  });
}

// Both the timeout after the answer and an ICE failure lead here, and the flag keeps it to one log
// line. It only logs; ending the session is left to the caller.
void PeerSession::reportNoPath(const std::string& why) {
  if (noPathLogged_) return;
  noPathLogged_ = true;
  log("session " + who() + ": no network path to the viewer (" + why +
      "); its browser is probably not on a network that reaches " + std::string(PlatformWords::thisMachine()) +
      " (not on the tailnet, only a loopback interface, or UDP blocked)");
}

void PeerSession::tuneSender() {
  if (!sender_) return;
  // The current parameters are read, changed and written back, so settings not touched here keep
  // their values.
  auto parameters = sender_->parameters();
  for (auto& encoding : parameters.encodings) {
    encoding.maxBitrateBps = maxBitrate_;
    encoding.maxFramerate = double(fps_);
  }
  // Frame rate first, then (on a slow link) resolution: see EncoderGroup.
  parameters.degradationPreference = rtc::DegradationPreference::Balanced;
  sender_->setParameters(parameters);
  if (pc_) {
    // The encoding limit above caps what the encoder may produce; this bounds the connection's
    // bandwidth estimate, including where it starts.
    auto bounds = estimatorBounds(maxBitrate_);
    pc_->setBitrate(bounds.minBps, bounds.startBps, bounds.maxBps);
  }
}

// WebRTC's thread.
void PeerSession::onLocalCandidate(const rtc::IceCandidate& candidate) {
  // A candidate outside the tailnet is dropped before signaling, so a restricted session does not
  // tell the viewer about it.
  if (!allowsCandidate(candidate.candidate, tailnetOnly_)) return;
  MainQueue::post([self = shared_from_this(), candidate] {
    SignalMessage message;
    message.type = "ice";
    message.candidate = candidate.candidate;
    message.sdpMid = candidate.sdpMid;
    message.sdpMLineIndex = candidate.sdpMLineIndex;
    self->send(message);
  });
}

// WebRTC's thread.
void PeerSession::onConnectionState(rtc::PeerConnectionState state) {
  const char* name = rtc::toString(state);
  // Falls back to the state's number when there is no name for it.
  std::string shown = name && *name ? name : std::to_string(int(state));
  log("session " + who() + ": " + shown);
  if (state == rtc::PeerConnectionState::Connected)
    MainQueue::post([self = shared_from_this()] { self->connected_ = true; });
  if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) {
    MainQueue::post([self = shared_from_this(), state, shown] {
      // Failing before any connection means no path was found; failing later is an ordinary loss
      // and gets only the end message. A Closed state caused by end() itself changes nothing,
      // because ended_ is already set.
      if (state == rtc::PeerConnectionState::Failed && !self->connected_ && !self->ended_)
        self->reportNoPath("ICE failed");
      self->end("peer connection " + shown);
    });
  }
}

// The notice has to go out first, because the other end() closes the signaling connection.
void PeerSession::end(const std::string& reason, const std::string& viewerReason) {
  if (ended_) return;
  SignalMessage notice;
  notice.type = "ended";
  notice.message = viewerReason;
  send(notice);
  end(reason);
}

void PeerSession::end(const std::string& reason) {
  if (ended_) return;
  // Set before anything is closed, so a close callback that comes back into end() returns at once.
  ended_ = true;
  // onEnd makes the owner drop its reference, which may be the last one; this copy keeps the
  // object alive until the function returns.
  auto keep = shared_from_this();
  log("session " + who() + " ended: " + reason);
  if (uint64_t dropped = droppedViewOnly_.load())
    log("session " + who() + ": dropped " + std::to_string(dropped) + " messages of a view-only viewer");
  if (pathTimer_) pathTimer_->cancel();
  if (statsTimer_) statsTimer_->cancel();
  if (answerTimer_) answerTimer_->cancel();
  // Reaches a lookup that is queued or running through the token handed to it in reportPath().
  lookupStop_.request_stop();
  if (channel_) channel_->close();
  if (cursorChannel_) cursorChannel_->close();
  if (clipboardChannel_) clipboardChannel_->close();
  if (pc_) pc_->close();
  signaling_->close();
  // Input still arriving on WebRTC's thread is either forwarded before this takes the lock, and
  // then released here, or dropped afterwards.
  if (auto sink = input_.lock()) held_->release(*sink);
  // Half-received clipboard pieces go with the viewer.
  std::string().swap(clipboardIncoming_);
  // Swapping with an empty string frees the buffer now, where clear() would keep its capacity for
  // as long as the object lives.
  std::string().swap(imageIncoming_);
  if (onEnd) onEnd(*this);
}

// ---- periodic notices ----

void PeerSession::requestStats() {
  if (!pc_ || ended_) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  pc_->getStats([weak](const rtc::StatsReport& report) {
    MainQueue::post([weak, report] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      // prevOut_ is only touched here on the main queue. The first tick merely fills it, so the
      // viewer's first figures come with the second tick, after about 6 s.
      if (auto stats = statsTick(report, self->prevOut_)) {
        SignalMessage message;
        message.type = "stats";
        message.message = stats->text();
        self->send(message);
      }
    });
  });
}

// Driven by the answer timer as a second route beside onBufferedAmountLow, so waiting messages are
// tried again even when that callback does not come.
void PeerSession::retryWaitingSends() {
  if (ended_) return;
  if (cursorOut_) cursorOut_->drained();
  if (clipboardOut_) clipboardOut_->drained();
}

// A connected viewer's browser sends RTCP receiver reports every second or so while the session
// lives; one that sends none for the silence limit has stopped (frozen, suspended or gone without
// a word), and what is queued for it would only pile up.
void PeerSession::checkAnswering() {
  // Silence counts only once connected, since a viewer without a working path cannot send RTCP at
  // all.
  if (!pc_ || ended_ || !connected_) return;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t heard = pc_->rtcpPacketsReceived();
  // Any change in the count restarts the clock. The zero time point means no check has run yet, so
  // the first one only starts the clock, even if the count is still 0. With a limit of 10 s and a
  // count stuck at 42, the session ends at the first tick 10 s or more after 42 was first seen.
  if (heard != rtcpHeard_ || rtcpHeardAt_ == std::chrono::steady_clock::time_point{}) {
    rtcpHeard_ = heard;
    rtcpHeardAt_ = now;
    return;
  }
  if (now - rtcpHeardAt_ < silenceLimit) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - rtcpHeardAt_).count();
  end("the viewer stopped answering (no RTCP for " + std::to_string(seconds) + " s)",
      "The host ended the session: this browser stopped answering.");
}

// One path lookup at a time per session: a tick that finds the previous one still queued or
// running is skipped. The lookup ends (killing its child) when the session ends or the pool shuts down.
void PeerSession::reportPath() {
  if (ended_ || !lookups) return;
  // exchange() returns the old value, so testing and claiming are one step. The flag lives in
  // shared memory because the worker clears it, possibly after the session is gone.
  if (pathLookupRunning_->exchange(true)) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  // Everything is captured by value, as the task runs on a worker and may outlive the session.
  auto task = [weak, ip = identity_.ip, running = pathLookupRunning_, client = tailscale,
               sessionStop = lookupStop_.get_token()](std::stop_token poolStop) {
    // Joins the two stop signals into the single token that pathTo() takes. A stop_callback fires
    // at once if its stop was already requested, so a task queued before the session ended stops
    // straight away. Both callbacks are declared after the source they refer to and are therefore
    // destroyed before it.
    std::stop_source either;
    std::stop_callback onSessionEnd(sessionStop, [&either] { either.request_stop(); });
    std::stop_callback onShutdown(poolStop, [&either] { either.request_stop(); });
    auto path = client->pathTo(ip, either.get_token());
    // Cleared before the result is looked at, so a failed lookup also lets the next tick start a
    // new one.
    running->store(false);
    if (!path) return;
    MainQueue::post([weak, path = *path] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      SignalMessage message;
      message.type = "path";
      message.direct = path.direct;
      message.via = path.via;
      self->send(message);
    });
  };
  // A task the pool refuses never runs and cannot clear the flag; without this, later ticks would
  // all be skipped.
  if (!lookups->post(std::move(task))) pathLookupRunning_->store(false);
}

}  // namespace td
