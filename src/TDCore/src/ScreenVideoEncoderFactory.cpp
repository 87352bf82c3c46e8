/*
 * Wraps another encoder factory, passing its codec list through H264Level::raise and choosing who
 * encodes. H264 goes to LowLatencyH264Encoder unless the environment says otherwise; other codecs
 * go to the wrapped factory.
 */
#include "TDCore/ScreenVideoEncoderFactory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "TDCore/H264Level.h"
#include "TDCore/LowLatencyH264Encoder.h"

namespace td {

ScreenVideoEncoderFactory::ScreenVideoEncoderFactory() : base_(rtc::makeDefaultVideoEncoderFactory()) {}

ScreenVideoEncoderFactory::ScreenVideoEncoderFactory(std::unique_ptr<rtc::VideoEncoderFactory> base)
    : base_(std::move(base)) {}

std::vector<rtc::VideoCodecInfo> ScreenVideoEncoderFactory::supportedCodecs() const {
  std::vector<rtc::VideoCodecInfo> codecs = base_->supportedCodecs();
  for (auto& codec : codecs) codec = H264Level::raise(codec);
  return codecs;
}

std::unique_ptr<rtc::VideoEncoder> ScreenVideoEncoderFactory::createEncoder(const rtc::VideoCodecInfo& info) const {
  // Compared in upper case, so "h264" and "H264" take the same path.
  std::string upper = info.name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (upper != "H264") return base_->createEncoder(info);
  // Read anew on each H264 request; a value other than exactly "webrtc" counts as unset.
  const char* choice = std::getenv("TD_ENCODER");
  if (choice && std::strcmp(choice, "webrtc") == 0) return base_->createEncoder(info);
  return std::make_unique<LowLatencyH264Encoder>(info);
}

}  // namespace td
