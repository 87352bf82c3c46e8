/*
 * Negotiates the video codecs between the caller's preferences and webrtcbin. Each accepted
 * preference becomes one caps structure with its own payload type, in the order of preference, and
 * the same number is stored in offered_. After the answer, codecFor turns the negotiated number
 * back into the encoder's format. The constructor runs the same path with the full supported list,
 * so an offer has codecs even if no preferences are ever set.
 */
#include "webrtc/gst/GstRtpTransceiver.h"

#include <algorithm>

#include "webrtc/gst/PlayoutDelayExtension.h"

namespace td::rtc {

namespace {
constexpr int kFirstPayloadType = 96;
// Numbers run from 96 to 107 at most, within the dynamic range that ends at 127.
constexpr int kMaxVideoPayloads = 12;  // leaves room for the retransmission payload types

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool sameCodec(const VideoCodecInfo& supported, const RtpCodecCapability& wanted) {
  if (upper(supported.name) != upper(wanted.name)) return false;
  if (upper(wanted.name) != "H264") return true;
  // H.264 formats differ by profile and packetization mode.
  for (const char* key : {"profile-level-id", "packetization-mode"}) {
    auto a = supported.parameters.find(key);
    auto b = wanted.parameters.find(key);
    std::string va = a == supported.parameters.end() ? "" : a->second;
    std::string vb = b == wanted.parameters.end() ? "" : b->second;
    if (std::string(key) == "profile-level-id") {
      // Keeps the profile and constraint digits and drops the level: 42e01f and 42E034 both become
      // 42E0 and match. A wanted codec without a profile accepts any, whereas packetization-mode
      // must be equal, and missing equals only missing.
      va = upper(va).substr(0, 4);
      vb = upper(vb).substr(0, 4);
      if (vb.empty()) continue;
    }
    if (va != vb) return false;
  }
  return true;
}
}  // namespace

GstRtpTransceiver::GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, GstPad* sinkPad,
                                     std::shared_ptr<VideoSendStream> stream, std::vector<VideoCodecInfo> supported,
                                     int playoutDelayId)
    : transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))),
      sinkPad_(GST_PAD(gst_object_ref(sinkPad))),
      stream_(std::move(stream)),
      sender_(std::make_shared<GstRtpSender>(stream_)),
      supported_(std::move(supported)),
      playoutDelayId_(playoutDelayId) {
  std::vector<RtpCodecCapability> all;
  for (const auto& c : supported_) all.push_back({c.name, 90000, c.parameters});
  setCodecPreferences(all);
}

GstRtpTransceiver::~GstRtpTransceiver() {
  gst_object_unref(transceiver_);
  gst_object_unref(sinkPad_);
}

bool GstRtpTransceiver::setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) {
  std::map<int, VideoCodecInfo> offered;
  GstCaps* caps = gst_caps_new_empty();
  int pt = kFirstPayloadType;
  for (const auto& wanted : codecs) {
    if (pt >= kFirstPayloadType + kMaxVideoPayloads) break;
    auto it = std::find_if(supported_.begin(), supported_.end(), [&](auto& s) { return sameCodec(s, wanted); });
    // A skipped codec uses up no payload type, so the numbers stay contiguous. The same codec
    // listed twice gets two.
    if (it == supported_.end()) continue;
    const std::string name = upper(it->name);
    if (name != "H264" && name != "VP8") continue;  // no payloader for other codecs
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, pt, "clock-rate",
                                        G_TYPE_INT, wanted.clockRate > 0 ? wanted.clockRate : 90000, "rtcp-fb-nack",
                                        G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                                        "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, guint(stream_->ssrc()), nullptr);
    // The format parameters come from the supported entry, not from the request, so the offer
    // describes what the encoder produces, including its own level.
    for (const auto& [key, value] : it->parameters) gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    if (playoutDelayId_ > 0) {
      std::string field = "extmap-" + std::to_string(playoutDelayId_);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, kPlayoutDelayUri, nullptr);
    }
    // The caps take ownership of the structure, so it is not freed here.
    gst_caps_append_structure(caps, s);
    offered[pt] = *it;
    ++pt;
  }
  // With no usable codec the earlier preferences and payload map both stay in force.
  if (offered.empty()) {
    gst_caps_unref(caps);
    return false;
  }
  g_object_set(transceiver_, "codec-preferences", caps, nullptr);
  // The property holds its own reference, so this one is dropped.
  gst_caps_unref(caps);
  std::lock_guard lock(mutex_);
  offered_ = std::move(offered);
  return true;
}

std::optional<VideoCodecInfo> GstRtpTransceiver::codecFor(int pt) const {
  std::lock_guard lock(mutex_);
  auto it = offered_.find(pt);
  if (it == offered_.end()) return std::nullopt;
  // Returns a copy, which stays valid when a later call replaces the map.
  return it->second;
}

}  // namespace td::rtc
