/*
 * Decodes one access unit per decode() call and hands the picture, copied out of the decoder's
 * memory, to the callback before returning. The decoder is created by startDecode(), or by
 * decode() when there is none; each start releases the previous one first.
 */
#include "webrtc/codecs/OpenH264Decoder.h"

#include <wels/codec_api.h>

namespace td::rtc {

OpenH264Decoder::~OpenH264Decoder() { release(); }

int OpenH264Decoder::startDecode() {
  release();
  if (WelsCreateDecoder(&decoder_) != 0 || !decoder_) return -1;
  int traceLevel = WELS_LOG_ERROR;
  decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &traceLevel);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_SLICE_COPY;
  if (decoder_->Initialize(&param) != 0) {
    WelsDestroyDecoder(decoder_);
    decoder_ = nullptr;
    return -1;
  }
  return 0;
}

int OpenH264Decoder::decode(const EncodedImage& image) {
  if (!decoder_ && startDecode() != 0) return -1;
  if (!image.buffer || image.buffer->empty()) return -1;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(image.buffer->data(), int(image.buffer->size()), planes, &info);
  // An error is tolerated when a picture came out all the same, as concealment can provide;
  // without a picture it is reported.
  if (state != dsErrorFree && info.iBufferStatus != 1) return -1;
  if (info.iBufferStatus != 1) return 0;
  const SSysMEMBuffer& pic = info.UsrData.sSystemBuffer;
  VideoFrame frame;
  // OpenH264 gives U and V a common stride, so iStride[1] is passed for both.
  frame.buffer = pictures_.copy(planes[0], pic.iStride[0], planes[1], pic.iStride[1], planes[2], pic.iStride[1],
                                pic.iWidth, pic.iHeight);
  if (!frame.buffer) return -1;
  frame.timestampNs = image.captureTimeMs * 1000000;
  frame.rtpTimestamp = image.timeStamp;
  if (callback_) callback_(frame);
  return 0;
}

int OpenH264Decoder::release() {
  if (decoder_) {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
    decoder_ = nullptr;
  }
  pictures_.reset();
  return 0;
}

}  // namespace td::rtc
