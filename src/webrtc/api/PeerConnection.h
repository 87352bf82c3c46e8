#pragma once
// The WebRTC operations the host uses, implemented on GStreamer's webrtcbin.
//
// Threading contract:
// - Factory, peer connection, transceiver, sender and data channel methods may be called from any
//   thread; they never call back synchronously into the caller.
// - Completions and callbacks (on...) arrive on the layer's own threads (GStreamer streaming and
//   signaling threads). Callers move to their own queue before touching their state.
// - VideoSource::pushFrame is callable from any thread and never blocks on the network: each peer
//   connection encodes on an encoder thread of its own and drops frames it cannot keep up with.
// - Callbacks must be set before the operation that may trigger them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/api/VideoFrame.h"

namespace td::rtc {

// Process-wide set-up (GStreamer init, element and header-extension registration). Idempotent.
void initialize();

// Calls done, on a thread of the layer, once every peer connection closed before this call has
// been torn down in the background (its threads ended and its sockets closed).
void afterClosedConnectionsTornDown(std::function<void()> done);

// Run-time switches; on this stack "WebRTC-ForcePlayoutDelay" maps to the playout-delay header
// extension. Install before the factory is created.
void setFieldTrials(const std::map<std::string, std::string>& trials);
const std::map<std::string, std::string>& fieldTrials();

enum class PeerConnectionState { New = 0, Connecting, Connected, Disconnected, Failed, Closed };
const char* toString(PeerConnectionState state);  // "new", "connecting", ...

enum class SdpType { Offer, Answer };
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;  // "candidate:..." without "a="
  std::optional<std::string> sdpMid;
  int sdpMLineIndex = 0;
};

struct IceServer {
  std::vector<std::string> urls;
};

enum class BundlePolicy { Balanced, MaxBundle, MaxCompat };
enum class RtcpMuxPolicy { Negotiate, Require };
enum class ContinualGatheringPolicy { GatherOnce, GatherContinually };

struct PeerConnectionConfiguration {
  std::vector<IceServer> iceServers;
  BundlePolicy bundlePolicy = BundlePolicy::MaxBundle;
  RtcpMuxPolicy rtcpMuxPolicy = RtcpMuxPolicy::Require;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::GatherOnce;
};

enum class DataChannelState { Connecting = 0, Open, Closing, Closed };

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;     // absent: reliable
  std::optional<int> maxPacketLifeTime;  // absent: reliable
  bool negotiated = false;               // false: announced in-band
  std::optional<int> id;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual DataChannelState readyState() const = 0;
  // Queues a message; false when the channel is not open. Never blocks, and never refuses for
  // lack of room: the caller watches bufferedAmount.
  virtual bool send(const std::string& data, bool binary) = 0;
  virtual void close() = 0;
  // Bytes handed to send() and not yet taken by the transport. Any thread.
  virtual uint64_t bufferedAmount() const = 0;
  // onBufferedAmountLow is called each time bufferedAmount falls below this many bytes.
  virtual void setBufferedAmountLowThreshold(uint64_t bytes) = 0;

  std::function<void(DataChannelState)> onStateChange;
  std::function<void(const std::string& data, bool binary)> onMessage;
  std::function<void()> onBufferedAmountLow;
};

enum class DegradationPreference { Disabled, MaintainFramerate, MaintainResolution, Balanced };

struct RtpEncodingParameters {
  std::optional<int64_t> maxBitrateBps;
  std::optional<double> maxFramerate;
  bool active = true;
};

struct RtpParameters {
  std::vector<RtpEncodingParameters> encodings;
  DegradationPreference degradationPreference = DegradationPreference::Balanced;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual RtpParameters parameters() const = 0;
  // Applies to the live stream (encoder bitrate cap and frame-rate cap). False when refused.
  virtual bool setParameters(const RtpParameters& parameters) = 0;
};

struct RtpCodecCapability {
  std::string name;  // "H264", "VP8", ...
  int clockRate = 90000;
  std::map<std::string, std::string> parameters;
};

enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct TransceiverInit {
  TransceiverDirection direction = TransceiverDirection::SendOnly;
  std::vector<std::string> streamIds;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual std::shared_ptr<RtpSender> sender() = 0;
  // Order of preference for the offer; codecs not listed are not offered.
  virtual bool setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
};

// Statistics in W3C names: id -> { type, values }.
using StatsValue = std::variant<int64_t, double, std::string, bool>;
struct StatsEntry {
  std::string id;
  std::string type;  // "outbound-rtp", "candidate-pair", "remote-inbound-rtp", ...
  int64_t timestampUs = 0;
  std::map<std::string, StatsValue> values;
};
using StatsReport = std::map<std::string, StatsEntry>;

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual bool isScreencast() const = 0;
  // Hands a frame to every peer connection that sends a track of this source. Any thread.
  virtual void pushFrame(const VideoFrame& frame) = 0;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual std::string trackId() const = 0;
  virtual std::shared_ptr<VideoSource> source() const = 0;
};

// Error text of a failed step, empty on success.
using Completion = std::function<void(const std::string& error)>;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual std::shared_ptr<RtpTransceiver> addTransceiver(const std::shared_ptr<VideoTrack>& track,
                                                         const TransceiverInit& init) = 0;
  // Channels exist before the offer so that it carries them.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) = 0;

  virtual void createOffer(std::function<void(std::optional<SessionDescription>, const std::string& error)> done) = 0;
  virtual void setLocalDescription(const SessionDescription& description, Completion done) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, Completion done) = 0;
  virtual void addIceCandidate(const IceCandidate& candidate, Completion done) = 0;

  // Bounds of the bandwidth estimator, bits per second.
  virtual void setBitrate(int64_t minBps, int64_t startBps, int64_t maxBps) = 0;
  virtual void getStats(std::function<void(const StatsReport&)> done) = 0;
  // RTCP packets received from the remote side so far: a count that stops growing when the remote
  // side stops answering. Any thread.
  virtual uint64_t rtcpPacketsReceived() const = 0;
  virtual void close() = 0;

  std::function<void(const IceCandidate&)> onIceCandidate;
  std::function<void(PeerConnectionState)> onConnectionStateChange;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;  // channels opened by the remote side
};

class PeerConnectionFactory {
 public:
  static std::shared_ptr<PeerConnectionFactory> create(std::shared_ptr<VideoEncoderFactory> encoders,
                                                       std::shared_ptr<VideoDecoderFactory> decoders);
  virtual ~PeerConnectionFactory() = default;

  virtual std::shared_ptr<VideoSource> videoSource(bool forScreenCast) = 0;
  virtual std::shared_ptr<VideoTrack> videoTrack(const std::shared_ptr<VideoSource>& source, const std::string& trackId) = 0;
  // Null when the peer connection cannot be created.
  virtual std::shared_ptr<PeerConnection> peerConnection(const PeerConnectionConfiguration& configuration) = 0;
  // Codecs this factory can send, in the encoder factory's order.
  virtual std::vector<RtpCodecCapability> rtpSenderCapabilities() const = 0;
};

}  // namespace td::rtc
