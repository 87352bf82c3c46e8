#pragma once
// The video path of one peer connection: the encoded frames of its encoder group (shared with the
// viewers that take the same stream, see SharedEncoders) are pushed into webrtcbin through appsrc →
// RTP payloader → caps filter. Keeps the connection's own rate control (the sender parameters and
// the bandwidth estimate), which decides the bit rate tier and so the group; answers key-frame
// requests through the group; keeps the counters of the outbound statistics. A viewer whose
// network does not take what is produced drops frames for itself only, until the next key frame.
//
// Threading: every method is callable from any thread; the group's encoder thread calls
// sendEncoded() and the rate accessors. State shared between threads is guarded by mutex_, which
// is never held while calling the groups.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/api/VideoCodec.h"
#include "webrtc/gst/BandwidthEstimator.h"
#include "webrtc/gst/EncoderGroup.h"
#include "webrtc/gst/RetransmissionBudget.h"

namespace td::rtc {

class SharedEncoders;

// What the group tells each member about an encoded frame.
struct EncodedFrameInfo {
  int64_t captureNs = 0;      // monotonic capture time of the picture
  double encodeSeconds = 0;   // the encoder's time for it
  uint64_t groupId = 0;
  int groupSize = 0;
  int64_t targetBps = 0;
  double fpsLimit = 0;
  std::string implementation;
};

class VideoSendStream : public std::enable_shared_from_this<VideoSendStream> {
 public:
  VideoSendStream(std::shared_ptr<VideoEncoderFactory> encoders, std::shared_ptr<SharedEncoders> shared, uint32_t ssrc);
  ~VideoSendStream();

  uint32_t ssrc() const { return ssrc_; }

  // Builds the branch for the negotiated codec inside pipeline and links it to webrtcbin's sink
  // pad. playoutDelayId is the negotiated header extension id, or 0. answeredProfileLevelId:
  // H.264's "profile-level-id" of the answer (the payloader accepts only streams within it), empty
  // when absent. Called once; false with an error text on failure.
  bool attach(GstBin* pipeline, GstPad* sinkPad, const VideoCodecInfo& codec, int payloadType,
              const std::string& answeredProfileLevelId, int playoutDelayId,
              std::optional<std::pair<int, int>> playoutDelay, std::string* error);
  bool attached() const { return attached_; }

  // Frames flow only while the connection is connected; the first one after that is a key frame.
  void setConnected(bool connected);
  void requestKeyFrame();

  RtpParameters parameters() const;
  bool setParameters(const RtpParameters& parameters);

  void setBitrateBounds(int64_t minBps, int64_t startBps, int64_t maxBps);
  void onRemb(int64_t bps);
  void onLoss(double fractionLost);
  // The estimator's figure, bits per second.
  int64_t availableBitrate() const;
  // Whether a retransmission the viewer asked for may be sent now (see RetransmissionBudget);
  // called on GStreamer's RTCP thread.
  bool allowRetransmission();

  // Adds the encoder path's counters to the values of the outbound-rtp statistics.
  void addStats(std::map<std::string, StatsValue>& values) const;

  // Leaves the encoder group for good. Idempotent.
  void stop();

  // For the encoder groups:
  // The group this stream belongs in now, or nothing while it takes no frames.
  std::optional<EncoderGroupKey> groupKey();
  const std::shared_ptr<VideoEncoderFactory>& encoderFactory() const { return encoders_; }
  VideoCodecInfo codec() const { return codec_; }
  // The bit rate this connection can take now (the estimate within the sender's cap).
  int64_t targetBitrate(int64_t nowMs) const;
  int64_t maxBitrate() const;
  DegradationPreference degradationPreference() const;
  // Called by SharedEncoders when the stream joins a group: only that group's frames are taken
  // from now on, starting with a key frame.
  void joinedGroup(uint64_t id);
  void sendEncoded(const EncodedImage& image, const EncodedFrameInfo& info);

 private:
  void replace();
  void onKeyUnitRequest() { requestKeyFrame(); }
  static GstPadProbeReturn upstreamProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  int64_t sendRateLocked(int64_t nowMs);
  int64_t targetLocked(int64_t nowMs) const;

  const std::shared_ptr<VideoEncoderFactory> encoders_;
  const std::shared_ptr<SharedEncoders> shared_;
  const uint32_t ssrc_;

  // Set once by attach() before the stream joins a group.
  VideoCodecInfo codec_;
  GstElement* appsrc_ = nullptr;
  GstClockTime baseTime_ = 0;
  size_t packetBytes_ = 1400;  // the payloader's largest packet: what one retransmission is charged
  std::atomic<bool> attached_{false};

  mutable std::mutex mutex_;
  bool connected_ = false;
  bool stopped_ = false;
  RtpParameters parameters_;
  BandwidthEstimator estimator_;
  RetransmissionBudget retransmissions_;
  std::deque<std::pair<int64_t, size_t>> sent_;  // (ms, bytes) pushed in the last second
  int tier_ = 0;                                  // the bit rate tier this stream is in
  int64_t upSinceMs_ = -1;                        // since when the target allows a higher tier
  int64_t backlogUntilMs_ = -1;                   // a backlog keeps the stream a tier lower until then
  int backlogTier_ = 0;                           // that tier
  bool waitingForKey_ = true;                     // delta frames are skipped until a key frame
  uint64_t groupId_ = 0;                          // the group whose frames are taken
  GstClockTime lastPts_ = GST_CLOCK_TIME_NONE;

  struct Counters {
    int64_t framesEncoded = 0, keyFramesEncoded = 0, framesSent = 0, hugeFramesSent = 0;
    int64_t framesDropped = 0;
    double totalEncodeTime = 0;
    int frameWidth = 0, frameHeight = 0;
    int64_t targetBitrate = 0;
    double fpsLimit = 0;
    std::string encoderImplementation;
    bool bandwidthLimited = false;
    uint64_t groupId = 0;
    int groupSize = 0;
  } counters_;  // guarded by mutex_
};

}  // namespace td::rtc
