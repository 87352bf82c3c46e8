#pragma once
// The video path of one peer connection: takes the frames of the shared source, encodes them with
// an encoder of its own on an encoder thread, and pushes the encoded access units into webrtcbin
// through appsrc → RTP payloader → caps filter. Also applies the sender parameters and the
// bandwidth estimate to the encoder, answers key-frame requests, and keeps the counters of the
// outbound statistics.
//
// Threading: deliver() from any thread (never blocks: a one-frame slot, the newest frame wins);
// the encoder runs on the stream's own thread "tdrtc.encoder"; every other method is callable from
// any thread, state shared with the encoder thread is guarded by mutex_.
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/api/VideoCodec.h"
#include "webrtc/gst/BandwidthEstimator.h"
#include "webrtc/gst/FrameSink.h"

namespace td::rtc {

class VideoSendStream : public FrameSink {
 public:
  VideoSendStream(std::shared_ptr<VideoEncoderFactory> encoders, uint32_t ssrc);
  ~VideoSendStream() override;

  uint32_t ssrc() const { return ssrc_; }

  // Builds the branch for the negotiated codec inside pipeline and links it to webrtcbin's sink
  // pad; starts the encoder thread. playoutDelayId is the negotiated header extension id, or 0.
  // answeredProfileLevelId: H.264's "profile-level-id" of the answer (the payloader accepts only
  // streams within it), empty when absent. Called once; false with an error text on failure.
  bool attach(GstBin* pipeline, GstPad* sinkPad, const VideoCodecInfo& codec, int payloadType,
              const std::string& answeredProfileLevelId, int playoutDelayId,
              std::optional<std::pair<int, int>> playoutDelay, std::string* error);
  bool attached() const { return attached_; }

  // Frames flow only while the connection is connected; the first one after that is a key frame.
  void setConnected(bool connected);
  void requestKeyFrame() { keyFrameRequested_ = true; }

  void deliver(const VideoFrame& frame) override;

  RtpParameters parameters() const;
  bool setParameters(const RtpParameters& parameters);

  void setBitrateBounds(int64_t minBps, int64_t startBps, int64_t maxBps);
  void onRemb(int64_t bps);
  void onLoss(double fractionLost);
  // The estimator's figure, bits per second.
  int64_t availableBitrate() const;

  // Adds the encoder path's counters to the values of the outbound-rtp statistics.
  void addStats(std::map<std::string, StatsValue>& values) const;

  // Ends the encoder thread and releases the encoder. Idempotent.
  void stop();

 private:
  void encodeLoop();
  void encodeOne(const VideoFrame& frame);
  bool onEncoded(const EncodedImage& image, const CodecSpecificInfo& info);
  void onKeyUnitRequest() { keyFrameRequested_ = true; }
  static GstPadProbeReturn upstreamProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  const std::shared_ptr<VideoEncoderFactory> encoders_;
  const uint32_t ssrc_;

  // Set once by attach() before the encoder thread starts.
  VideoCodecInfo codec_;
  GstElement* appsrc_ = nullptr;
  GstClockTime baseTime_ = 0;
  GstClock* clock_ = nullptr;
  std::atomic<bool> attached_{false};

  std::atomic<bool> connected_{false};
  std::atomic<bool> keyFrameRequested_{true};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<VideoFrame> slot_;  // the newest frame not yet taken by the encoder thread
  bool stopping_ = false;
  RtpParameters parameters_;
  BandwidthEstimator estimator_;
  std::deque<std::pair<uint32_t, GstClockTime>> pendingPts_;  // rtp time stamp -> buffer time
  std::deque<std::pair<int64_t, size_t>> sent_;                // (ms, bytes) pushed in the last second
  int64_t sendRateLocked(int64_t nowMs);

  // Encoder thread only (read under mutex_ for statistics).
  std::unique_ptr<VideoEncoder> encoder_;
  bool encoderFailed_ = false;
  int encoderWidth_ = 0, encoderHeight_ = 0;
  uint32_t ratesKbps_ = 0, ratesFps_ = 0;
  double fps_ = 0;               // current frame-rate limit
  double avgFrameBits_ = 0;      // running mean of encoded frame sizes
  int64_t lastEncodedNs_ = -1;   // capture time of the last frame handed to the encoder
  GstClockTime lastPts_ = GST_CLOCK_TIME_NONE;
  std::thread thread_;

  struct Counters {
    int64_t framesEncoded = 0, keyFramesEncoded = 0, framesSent = 0, hugeFramesSent = 0;
    int64_t framesDropped = 0;
    double totalEncodeTime = 0;
    int frameWidth = 0, frameHeight = 0;
    int64_t targetBitrate = 0;
    double fpsLimit = 0;
    std::string encoderImplementation;
    bool bandwidthLimited = false;
  } counters_;  // guarded by mutex_
};

}  // namespace td::rtc
