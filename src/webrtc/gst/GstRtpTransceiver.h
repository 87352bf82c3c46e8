#pragma once
// A send-only video transceiver of webrtcbin. It turns codec preferences into the transceiver's
// "codec-preferences" caps (one payload type per codec, with NACK, PLI, FIR and REMB feedback, the
// sender's SSRC and, when enabled, the playout-delay header extension) and remembers which payload
// type stands for which codec, so that the answer's choice can be mapped back to an encoder.
//
// Threading: any thread; the payload map is guarded by a mutex.
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/GstRtpSender.h"

namespace td::rtc {

class GstRtpTransceiver : public RtpTransceiver {
 public:
  // Takes a reference of transceiver. supported: the encoder factory's codecs.
  GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, GstPad* sinkPad, std::shared_ptr<VideoSendStream> stream,
                    std::vector<VideoCodecInfo> supported, int playoutDelayId);
  ~GstRtpTransceiver() override;

  std::shared_ptr<RtpSender> sender() override { return sender_; }
  bool setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override;

  GstWebRTCRTPTransceiver* gstTransceiver() const { return transceiver_; }
  GstPad* sinkPad() const { return sinkPad_; }
  const std::shared_ptr<VideoSendStream>& stream() const { return stream_; }
  int playoutDelayId() const { return playoutDelayId_; }
  // The codec offered under payload type pt.
  std::optional<VideoCodecInfo> codecFor(int pt) const;

 private:
  GstWebRTCRTPTransceiver* transceiver_;
  GstPad* sinkPad_;
  std::shared_ptr<VideoSendStream> stream_;
  std::shared_ptr<GstRtpSender> sender_;
  const std::vector<VideoCodecInfo> supported_;
  const int playoutDelayId_;
  mutable std::mutex mutex_;
  std::map<int, VideoCodecInfo> offered_;
};

}  // namespace td::rtc
