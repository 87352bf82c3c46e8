#pragma once
// The one video source of the host: hands every pushed frame to its encoders, which the peer
// connections that send a track of it share (SharedEncoders). Frames are shared, never copied.
//
// Threading: every method may be called from any thread.
#include <memory>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/SharedEncoders.h"

namespace td::rtc {

class GstVideoSource : public VideoSource {
 public:
  explicit GstVideoSource(bool screencast) : screencast_(screencast) {}
  bool isScreencast() const override { return screencast_; }
  void pushFrame(const VideoFrame& frame) override;

  const std::shared_ptr<SharedEncoders>& encoders() const { return encoders_; }

 private:
  const bool screencast_;
  const std::shared_ptr<SharedEncoders> encoders_ = std::make_shared<SharedEncoders>();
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
