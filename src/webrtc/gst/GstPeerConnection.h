#pragma once
// A peer connection on one GStreamer pipeline holding a webrtcbin (max-bundle, RTCP muxed, no ICE
// servers unless configured). The host side offers; the video transceiver's branch (appsrc →
// payloader → caps filter) is built once the answer has chosen the codec.
//
// Threading: every public method may be called from any thread and returns without waiting for
// GStreamer's threads. Completions and callbacks are delivered in order on the connection's own
// callback thread "tdrtc.pc". Pipeline teardown runs on the layer's reaper thread, never on a
// GStreamer streaming thread. Mutable fields are guarded by mutex_.
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/GstDataChannel.h"
#include "webrtc/gst/GstRtpTransceiver.h"
#include "webrtc/gst/GstVideoSource.h"
#include "webrtc/gst/TaskThread.h"

namespace td::rtc {

class GstPeerConnection : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Null when GStreamer cannot build the pipeline.
  static std::shared_ptr<GstPeerConnection> create(const PeerConnectionConfiguration& configuration,
                                                   std::shared_ptr<VideoEncoderFactory> encoders);
  ~GstPeerConnection() override;

  std::shared_ptr<RtpTransceiver> addTransceiver(const std::shared_ptr<VideoTrack>& track,
                                                 const TransceiverInit& init) override;
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init) override;
  void createOffer(std::function<void(std::optional<SessionDescription>, const std::string& error)> done) override;
  void setLocalDescription(const SessionDescription& description, Completion done) override;
  void setRemoteDescription(const SessionDescription& description, Completion done) override;
  void addIceCandidate(const IceCandidate& candidate, Completion done) override;
  void setBitrate(int64_t minBps, int64_t startBps, int64_t maxBps) override;
  void getStats(std::function<void(const StatsReport&)> done) override;
  uint64_t rtcpPacketsReceived() const override { return rtcpReceived_.load(std::memory_order_relaxed); }
  void close() override;

 private:
  GstPeerConnection(std::shared_ptr<VideoEncoderFactory> encoders, GstElement* pipeline, GstElement* webrtc);
  void connectSignals();
  bool ensurePlaying(std::string* error);
  bool isClosed() const;
  void post(std::function<void()> task);
  // The description as webrtcbin takes it, or nothing (done is then told why, through post) when the
  // connection is closed or the SDP does not parse.
  GstWebRTCSessionDescription* toGst(const SessionDescription& description, const Completion& done);
  // Runs on the callback thread after the remote answer was applied.
  std::string attachVideo(GstWebRTCSessionDescription* remote);
  void watchRtcp();
  void watchRetransmissions();
  void handleRtcp(GstBuffer* buffer);
  void setState(PeerConnectionState state);
  void setStateClosed();
  StatsReport convertStats(const GstStructure* stats);

  static void gstIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer weak);
  static void gstConnectionState(GObject*, GParamSpec*, gpointer weak);
  static void gstDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer weak);
  static GstPadProbeReturn rtcpProbe(GstPad* pad, GstPadProbeInfo* info, gpointer weak);
  static GstPadProbeReturn retransmissionProbe(GstPad* pad, GstPadProbeInfo* info, gpointer weak);

  const std::shared_ptr<VideoEncoderFactory> encoders_;
  const std::shared_ptr<TaskThread> callbacks_;
  GstElement* pipeline_;
  GstElement* webrtc_;

  std::atomic<uint64_t> rtcpReceived_{0};  // counted by the RTCP probe on a streaming thread
  std::mutex attachMutex_;  // held while the video branch is built; close() waits for it
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool playing_ = false;
  bool rtcpWatched_ = false;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::vector<gulong> handlers_;
  std::vector<std::pair<GstPad*, gulong>> rtcpProbes_;  // RTCP and retransmission request probes
  std::shared_ptr<GstRtpTransceiver> video_;
  std::shared_ptr<GstVideoSource> source_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
};

}  // namespace td::rtc
