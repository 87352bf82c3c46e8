/*
 * Lets tests drive the session code by hand and inspect what it did, with no network, screen or
 * encoder. The factory hands out objects that record their calls, answer from preset fields and
 * keep the data channels, which a test then opens, fills or drains. Answers to asynchronous calls
 * come from detached threads, and work posted to the main queue runs while the test pumps it. A
 * test therefore presets results, triggers a step, pumps, and then asserts. On the signaling side,
 * Wire decodes what the host wrote and posts viewer messages back to the same queue.
 */
#pragma once
// In-memory stand-ins for the WebRTC layer, the frame source and the input sink, plus a real
// SignalingConnection over a socket pair whose far end the test reads.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Network/ClientSocket.h"
#include "Network/SignalingConnection.h"
#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/MainQueue.h"
#include "webrtc/api/PeerConnection.h"

namespace td::testing {

using namespace std::chrono_literals;

// Alternates between testing the predicate and running main loop work, so the predicate may depend
// on posted tasks. It is tested before the deadline, hence at least once even with a limit of
// zero. Call it on the thread that adopted the main queue.
template <typename Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE means that an iteration doesn't block. The loop runs everything that is ready and then
    // goes back to the predicate.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The predicate can't hold, so this pumps for the full time. Tests use it to show that something
// does not happen.
inline void pumpFor(std::chrono::milliseconds time) {
  pumpUntil([] { return false; }, time);
}

// Runs a completion later on another thread, as the WebRTC layer does.
inline void later(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Channel callbacks and the test may run on different threads, so the flags are atomic and the
// list of sent messages has a mutex.
class FakeChannel : public rtc::DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  rtc::DataChannelState readyState() const override { return state; }
  bool send(const std::string& data, bool binary) override {
    // A channel that is not open refuses the message and records nothing, so sent holds just what
    // a viewer could have received.
    if (state != rtc::DataChannelState::Open) return false;
    std::lock_guard lock(mutex);
    sent.emplace_back(data, binary);
    return true;
  }
  void close() override {
    closed = true;
    state = rtc::DataChannelState::Closed;
  }
  uint64_t bufferedAmount() const override { return buffered; }
  void setBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold = bytes; }
  // Runs the state handler on the caller's thread before returning. A test that sets state back to
  // Connecting can call it again to replay an opening.
  void open() {
    state = rtc::DataChannelState::Open;
    if (onStateChange) onStateChange(state);
  }
  // The transport took everything queued, as the real channel reports it (from another thread).
  void drain() {
    // Cleared before the callback, so the session finds room when it is told to go on. The join
    // means the callback has returned when drain does, but tasks it posted still need pumping.
    buffered = 0;
    std::thread([this] {
      if (onBufferedAmountLow) onBufferedAmountLow();
    }).join();
  }
  // Returns a copy made under the lock, so a test can walk through it while another thread sends.
  std::vector<std::pair<std::string, bool>> sentCopy() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::string label_;
  std::atomic<rtc::DataChannelState> state{rtc::DataChannelState::Connecting};
  std::atomic<bool> closed{false};
  // send leaves this unchanged: a channel is full exactly when a test says so.
  std::atomic<uint64_t> buffered{0};  // what the test says is still queued
  std::atomic<uint64_t> lowThreshold{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> sent;
};

class FakeSender : public rtc::RtpSender {
 public:
  // One encoding is there from the start, so the session has an entry in which to set its bitrate
  // and frame rate caps.
  FakeSender() { params.encodings.resize(1); }
  rtc::RtpParameters parameters() const override { return params; }
  bool setParameters(const rtc::RtpParameters& p) override {
    params = p;
    ++writes;
    return true;
  }
  rtc::RtpParameters params;
  int writes = 0;
};

class FakeTransceiver : public rtc::RtpTransceiver {
 public:
  // The same sender comes back each time, so a test sees the parameters the session wrote.
  std::shared_ptr<rtc::RtpSender> sender() override { return sender_; }
  bool setCodecPreferences(const std::vector<rtc::RtpCodecCapability>& codecs) override {
    preferences = codecs;
    return true;
  }
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::vector<rtc::RtpCodecCapability> preferences;
};

// The calls list holds the setup steps in order: transceiver, channels, offer and descriptions.
// Candidates, bitrate, statistics requests and closing have fields of their own and do not appear
// in it.
class FakePeerConnection : public rtc::PeerConnection {
 public:
  std::shared_ptr<rtc::RtpTransceiver> addTransceiver(const std::shared_ptr<rtc::VideoTrack>& t,
                                                      const rtc::TransceiverInit& i) override {
    calls.push_back("addTransceiver");
    track = t;
    init = i;
    return transceiver;
  }
  std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label, const rtc::DataChannelInit& i) override {
    calls.push_back("createDataChannel " + label);
    auto channel = std::make_shared<FakeChannel>(label);
    channels.push_back(channel);
    channelInits.push_back(i);
    return channel;
  }
  void createOffer(std::function<void(std::optional<rtc::SessionDescription>, const std::string&)> done) override {
    calls.push_back("createOffer");
    // Copied here instead of read on the thread, so the lambda needs no pointer to this object:
    // the connection may be gone by the time it runs, and later changes by the test don't reach
    // this call.
    auto ok = offerSucceeds;
    auto error = offerError;
    later([done, ok, error] {
      if (ok) done(rtc::SessionDescription{rtc::SdpType::Offer, "v=0 the offer"}, "");
      else done(std::nullopt, error);
    });
  }
  void setLocalDescription(const rtc::SessionDescription& d, rtc::Completion done) override {
    calls.push_back("setLocalDescription");
    local = d;
    // An empty text reports success, so by default both descriptions are accepted.
    auto error = localError;
    later([done, error] { done(error); });
  }
  void setRemoteDescription(const rtc::SessionDescription& d, rtc::Completion done) override {
    calls.push_back("setRemoteDescription");
    remote = d;
    auto error = remoteError;
    later([done, error] { done(error); });
  }
  void addIceCandidate(const rtc::IceCandidate& c, rtc::Completion done) override {
    added.push_back(c);
    // Every candidate is refused, which makes the tests that add one also show that a refusal does
    // not end the session.
    later([done] { done("refused"); });
  }
  void setBitrate(int64_t a, int64_t b, int64_t c) override { bitrate = {a, b, c}; }
  void getStats(std::function<void(const rtc::StatsReport&)> done) override {
    ++statsRequests;
    // A snapshot taken at the request: a report the test assigns later is seen from the next
    // request on.
    auto report = stats;
    later([done, report] { done(report); });
  }
  uint64_t rtcpPacketsReceived() const override { return rtcp; }
  void close() override { closed = true; }

  std::vector<std::string> calls;
  std::atomic<uint64_t> rtcp{0};
  std::shared_ptr<FakeTransceiver> transceiver = std::make_shared<FakeTransceiver>();
  std::shared_ptr<rtc::VideoTrack> track;
  rtc::TransceiverInit init;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<rtc::DataChannelInit> channelInits;
  bool offerSucceeds = true;
  std::string offerError;
  std::string localError;
  std::string remoteError;
  std::optional<rtc::SessionDescription> local, remote;
  std::vector<rtc::IceCandidate> added;
  std::optional<std::tuple<int64_t, int64_t, int64_t>> bitrate;
  rtc::StatsReport stats;
  int statsRequests = 0;
  std::atomic<bool> closed{false};
};

class FakeVideoSource : public rtc::VideoSource {
 public:
  explicit FakeVideoSource(bool screen) : screen_(screen) {}
  bool isScreencast() const override { return screen_; }
  void pushFrame(const rtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(frame);
  }
  bool screen_;
  std::mutex mutex;
  std::vector<rtc::VideoFrame> frames;
};

class FakeTrack : public rtc::VideoTrack {
 public:
  FakeTrack(std::string id, std::shared_ptr<rtc::VideoSource> source) : id_(std::move(id)), source_(std::move(source)) {}
  std::string trackId() const override { return id_; }
  std::shared_ptr<rtc::VideoSource> source() const override { return source_; }
  std::string id_;
  std::shared_ptr<rtc::VideoSource> source_;
};

class FakeFactory : public rtc::PeerConnectionFactory {
 public:
  std::shared_ptr<rtc::VideoSource> videoSource(bool forScreenCast) override {
    source = std::make_shared<FakeVideoSource>(forScreenCast);
    return source;
  }
  std::shared_ptr<rtc::VideoTrack> videoTrack(const std::shared_ptr<rtc::VideoSource>& s, const std::string& id) override {
    return std::make_shared<FakeTrack>(id, s);
  }
  std::shared_ptr<rtc::PeerConnection> peerConnection(const rtc::PeerConnectionConfiguration& c) override {
    // Recorded before the failure check, so attempts that give no connection are listed too.
    configurations.push_back(c);
    if (failPeerConnections) return nullptr;
    auto pc = std::make_shared<FakePeerConnection>();
    made.push_back(pc);
    return pc;
  }
  std::vector<rtc::RtpCodecCapability> rtpSenderCapabilities() const override { return capabilities; }

  std::shared_ptr<FakeVideoSource> source;
  std::vector<rtc::PeerConnectionConfiguration> configurations;
  std::vector<std::shared_ptr<FakePeerConnection>> made;
  std::vector<rtc::RtpCodecCapability> capabilities;
  bool failPeerConnections = false;
};

// A start stays pending until the test calls finishStart, which lets viewers come and go while
// capture is still starting.
class FakeFrameSource : public FrameSource {
 public:
  Rect displayBounds() const override { return {0, 0, 1280, 720}; }
  void start(StartCompletion completion) override {
    ++starts;
    pending = std::move(completion);
  }
  void stop() override { ++stops; }
  // Finishes the pending start from another thread.
  void finishStart(std::string error = {}) {
    // The member is cleared before the callback runs, so a new start made from inside it is not
    // wiped out. Call this only while a start is pending: an empty function would throw on the
    // helper thread and end the program. An empty error means success.
    auto done = std::move(pending);
    pending = nullptr;
    std::thread([done, error] { done(error); }).join();
  }
  int starts = 0;
  int stops = 0;
  StartCompletion pending;
};

class FakeInputSink : public InputSink {
 public:
  void handle(const InputEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    // Kept in step with events, so entry i tells which thread delivered event i.
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<InputEvent> events;
  std::vector<std::thread::id> threads;
};

// A signaling connection whose far end the test holds.
struct Wire {
  Wire(std::string ip = "100.64.0.7") {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    far = fds[1];
    // Nonblocking, so received can read until nothing is left and return instead of hanging.
    fcntl(far, F_SETFL, O_NONBLOCK);
    connection = std::make_shared<SignalingConnection>(std::make_shared<ClientSocket>(fds[0], std::move(ip)));
  }
  // Closes the far end alone, since the other descriptor was handed to the ClientSocket.
  ~Wire() { ::close(far); }

  // Every text message the host has written so far, decoded; remembers whether a close frame came.
  std::vector<SignalMessage> received() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(far, chunk, sizeof chunk);
      // Ends both at "nothing to read now" (-1) and at the end of the stream (0). Bytes read so
      // far are still parsed.
      if (n <= 0) break;
      bytes.append(chunk, size_t(n));
    }
    // Takes WebSocket frames off the front of the buffer. The low seven bits of the second byte
    // are the length, or 126 or 127 to announce two or eight more length bytes. For example 81 7e
    // 01 2c is a text frame of 300 bytes whose payload starts at offset 4. Frames from a server
    // carry no mask, so the payload is used as it is.
    while (bytes.size() >= 2) {
      size_t length = uint8_t(bytes[1]) & 0x7f, offset = 2;
      if (length == 126) {
        if (bytes.size() < 4) break;
        length = (uint8_t(bytes[2]) << 8) | uint8_t(bytes[3]);
        offset = 4;
      } else if (length == 127) {
        if (bytes.size() < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | uint8_t(bytes[i]);
        offset = 10;
      }
      // A frame that has not fully arrived stays in bytes and is tried again at the next call.
      if (bytes.size() < offset + length) break;
      int opcode = uint8_t(bytes[0]) & 0x0f;
      std::string payload = bytes.substr(offset, length);
      bytes.erase(0, offset + length);
      // Text that is no signal message is dropped, as are frames other than text and close.
      if (opcode == 0x1) {
        if (auto m = JSON::decodeSignal(payload)) messages.push_back(*m);
      } else if (opcode == 0x8) {
        sawClose = true;
      }
    }
    // This is the whole history, not just what is new, so an index stays valid from one call to
    // the next.
    return messages;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& m : received()) out.push_back(m.type);
    return out;
  }
  // A message from the viewer, as the read loop delivers it (on the main queue).
  void deliver(const SignalMessage& m) {
    // The task holds the connection and a copy of the message, so it can outlive the Wire. The
    // handler is looked up when the task runs, which needs the test to pump.
    MainQueue::post([c = connection, m] {
      if (c->onMessage) c->onMessage(m);
    });
  }

  int far = -1;
  std::string bytes;
  std::vector<SignalMessage> messages;
  bool sawClose = false;
  std::shared_ptr<SignalingConnection> connection;
};

}  // namespace td::testing
