#pragma once
// The sender of the video transceiver: its parameters go straight to the video send stream.
//
// Threading: any thread.
#include <memory>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/VideoSendStream.h"

namespace td::rtc {

class GstRtpSender : public RtpSender {
 public:
  explicit GstRtpSender(std::shared_ptr<VideoSendStream> stream) : stream_(std::move(stream)) {}
  RtpParameters parameters() const override { return stream_->parameters(); }
  bool setParameters(const RtpParameters& parameters) override { return stream_->setParameters(parameters); }

 private:
  std::shared_ptr<VideoSendStream> stream_;
};

}  // namespace td::rtc
