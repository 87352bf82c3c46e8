#pragma once
// The peer connection factory on GStreamer: holds the codec factories shared by every connection.
//
// Threading: any thread; keeps no mutable state.
#include <memory>

#include "webrtc/api/PeerConnection.h"

namespace td::rtc {

class GstPeerConnectionFactory : public PeerConnectionFactory {
 public:
  GstPeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoders, std::shared_ptr<VideoDecoderFactory> decoders)
      : encoders_(std::move(encoders)), decoders_(std::move(decoders)) {}

  std::shared_ptr<VideoSource> videoSource(bool forScreenCast) override;
  std::shared_ptr<VideoTrack> videoTrack(const std::shared_ptr<VideoSource>& source, const std::string& trackId) override;
  std::shared_ptr<PeerConnection> peerConnection(const PeerConnectionConfiguration& configuration) override;
  std::vector<RtpCodecCapability> rtpSenderCapabilities() const override;

 private:
  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<VideoDecoderFactory> decoders_;
};

}  // namespace td::rtc
