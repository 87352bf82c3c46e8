/*
 * Decodes VP8 and passes each I420 picture, copied out of libvpx's memory, to the callback before
 * decode() returns. state_ is set only once the codec context is initialised, so a non-null state_
 * marks a context that release() must destroy, and a null one makes decode() start the decoder
 * first.
 */
#include "webrtc/codecs/Vp8Decoder.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace td::rtc {

struct Vp8Decoder::State {
  vpx_codec_ctx_t codec{};
};

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Vp8Decoder::Vp8Decoder() = default;

Vp8Decoder::~Vp8Decoder() { release(); }

int Vp8Decoder::startDecode() {
  release();
  auto state = std::make_unique<State>();
  vpx_codec_dec_cfg_t config{};
  config.threads = 1;
  if (vpx_codec_dec_init(&state->codec, vpx_codec_vp8_dx(), &config, 0) != VPX_CODEC_OK) return -1;
  state_ = std::move(state);
  return 0;
}

int Vp8Decoder::decode(const EncodedImage& image) {
  if (!state_ && startDecode() != 0) return -1;
  if (!image.buffer || image.buffer->empty()) return -1;
  if (vpx_codec_decode(&state_->codec, image.buffer->data(), unsigned(image.buffer->size()), nullptr, 0) !=
      VPX_CODEC_OK)
    return -1;
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image_t* img = vpx_codec_get_frame(&state_->codec, &iter)) {
    if (img->fmt != VPX_IMG_FMT_I420) continue;
    VideoFrame frame;
    // d_w and d_h give the displayed size; the stored planes may be wider, which the strides
    // account for.
    frame.buffer = pictures_.copy(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                                  img->stride[VPX_PLANE_U], img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V],
                                  int(img->d_w), int(img->d_h));
    if (!frame.buffer) continue;
    frame.timestampNs = image.captureTimeMs * 1000000;
    frame.rtpTimestamp = image.timeStamp;
    if (callback_) callback_(frame);
  }
  return 0;
}

int Vp8Decoder::release() {
  if (state_) {
    vpx_codec_destroy(&state_->codec);
    state_.reset();
  }
  pictures_.reset();
  return 0;
}

}  // namespace td::rtc
