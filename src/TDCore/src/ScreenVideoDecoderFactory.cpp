/*
 * Wraps another decoder factory: its codec list passes through H264Level::raise entry by entry, in
 * the same order, while creating a decoder is left to the wrapped factory with the codec info
 * handed on as received.
 */
#include "TDCore/ScreenVideoDecoderFactory.h"

#include "TDCore/H264Level.h"

namespace td {

ScreenVideoDecoderFactory::ScreenVideoDecoderFactory() : base_(rtc::makeDefaultVideoDecoderFactory()) {}

ScreenVideoDecoderFactory::ScreenVideoDecoderFactory(std::unique_ptr<rtc::VideoDecoderFactory> base)
    : base_(std::move(base)) {}

std::vector<rtc::VideoCodecInfo> ScreenVideoDecoderFactory::supportedCodecs() const {
  std::vector<rtc::VideoCodecInfo> codecs = base_->supportedCodecs();
  for (auto& codec : codecs) codec = H264Level::raise(codec);
  return codecs;
}

std::unique_ptr<rtc::VideoDecoder> ScreenVideoDecoderFactory::createDecoder(const rtc::VideoCodecInfo& info) const {
  return base_->createDecoder(info);
}

}  // namespace td
