#pragma once
// The one video source of the host: fans every pushed frame out to the frame sinks (one per peer
// connection that sends a track of it). Frames are shared, never copied.
//
// Threading: every method may be called from any thread; the sink list is guarded by a mutex that
// is never held while a sink runs.
#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/FrameSink.h"

namespace td::rtc {

class GstVideoSource : public VideoSource {
 public:
  explicit GstVideoSource(bool screencast) : screencast_(screencast) {}
  bool isScreencast() const override { return screencast_; }
  void pushFrame(const VideoFrame& frame) override;

  void addSink(const std::shared_ptr<FrameSink>& sink);
  void removeSink(const FrameSink* sink);
  size_t sinkCount() const;

 private:
  const bool screencast_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<FrameSink>> sinks_;
};

class GstVideoTrack : public VideoTrack {
 public:
  GstVideoTrack(std::shared_ptr<GstVideoSource> source, std::string id) : source_(std::move(source)), id_(std::move(id)) {}
  std::string trackId() const override { return id_; }
  std::shared_ptr<VideoSource> source() const override { return source_; }
  const std::shared_ptr<GstVideoSource>& gstSource() const { return source_; }

 private:
  std::shared_ptr<GstVideoSource> source_;
  std::string id_;
};

}  // namespace td::rtc
