/*
 * Entry point of the GStreamer backend: it hands out sources, tracks and connections that share
 * one encoder factory. A track keeps its source alive, and each connection is given the encoder
 * factory from which the sender capabilities are also listed.
 */
#include "webrtc/gst/GstPeerConnectionFactory.h"

#include "webrtc/gst/GstPeerConnection.h"
#include "webrtc/gst/GstVideoSource.h"

namespace td::rtc {

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create(std::shared_ptr<VideoEncoderFactory> encoders,
                                                                     std::shared_ptr<VideoDecoderFactory> decoders) {
  // GStreamer must be initialised before a pipeline can be built; repeated calls do nothing.
  initialize();
  return std::make_shared<GstPeerConnectionFactory>(std::move(encoders), std::move(decoders));
}

std::shared_ptr<VideoSource> GstPeerConnectionFactory::videoSource(bool forScreenCast) {
  return std::make_shared<GstVideoSource>(forScreenCast);
}

std::shared_ptr<VideoTrack> GstPeerConnectionFactory::videoTrack(const std::shared_ptr<VideoSource>& source,
                                                                 const std::string& trackId) {
  // A source of another implementation has no shared encoders to attach to, so it yields null.
  auto gstSource = std::dynamic_pointer_cast<GstVideoSource>(source);
  if (!gstSource) return nullptr;
  return std::make_shared<GstVideoTrack>(std::move(gstSource), trackId);
}

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::peerConnection(const PeerConnectionConfiguration& configuration) {
  return GstPeerConnection::create(configuration, encoders_);
}

std::vector<RtpCodecCapability> GstPeerConnectionFactory::rtpSenderCapabilities() const {
  std::vector<RtpCodecCapability> out;
  if (!encoders_) return out;
  // 90000 is the RTP clock rate for video.
  for (const auto& codec : encoders_->supportedCodecs()) out.push_back({codec.name, 90000, codec.parameters});
  return out;
}

}  // namespace td::rtc
