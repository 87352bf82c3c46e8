// The stack's default codec factories: OpenH264 for H.264 (constrained baseline, packetization
// mode 1) and libvpx for VP8, listed in that order.
#include <algorithm>
#include <cctype>

#include "webrtc/api/VideoCodec.h"
#include "webrtc/codecs/OpenH264Decoder.h"
#include "webrtc/codecs/OpenH264Encoder.h"
#include "webrtc/codecs/Vp8Decoder.h"
#include "webrtc/codecs/Vp8Encoder.h"

namespace td::rtc {

namespace {

// Works on its own copy of the string. The lambda takes unsigned char because std::toupper is
// undefined for negative values, which a plain char above 127 can have.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// Both factories return this one list. A codec added here also needs a branch in createEncoder()
// and createDecoder(), or they return null for it.
std::vector<VideoCodecInfo> defaultCodecs() {
  return {
      VideoCodecInfo{"H264",
                     {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}},
                     {}},
      VideoCodecInfo{"VP8", {}, {}},
  };
}

class DefaultVideoEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<VideoCodecInfo> supportedCodecs() const override { return defaultCodecs(); }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) const override {
    // Case is folded first, so "h264" and "H264" both match; a name not listed, such as "VP9",
    // falls through to null, which the caller must check.
    const std::string name = upper(info.name);
    if (name == "H264") return std::make_unique<OpenH264Encoder>(info);
    if (name == "VP8") return std::make_unique<Vp8Encoder>();
    return nullptr;
  }
};

class DefaultVideoDecoderFactory : public VideoDecoderFactory {
 public:
  std::vector<VideoCodecInfo> supportedCodecs() const override { return defaultCodecs(); }
  std::unique_ptr<VideoDecoder> createDecoder(const VideoCodecInfo& info) const override {
    // Only the name decides here: the parameters in info are not passed on, so H264 entries with
    // different profiles get the same decoder.
    const std::string name = upper(info.name);
    if (name == "H264") return std::make_unique<OpenH264Decoder>();
    if (name == "VP8") return std::make_unique<Vp8Decoder>();
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<VideoEncoderFactory> makeDefaultVideoEncoderFactory() {
  return std::make_unique<DefaultVideoEncoderFactory>();
}

std::unique_ptr<VideoDecoderFactory> makeDefaultVideoDecoderFactory() {
  return std::make_unique<DefaultVideoDecoderFactory>();
}

}  // namespace td::rtc
