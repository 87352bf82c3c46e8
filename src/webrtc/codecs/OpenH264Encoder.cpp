/*
 * Encodes frames with OpenH264: input_ brings each one to I420, the encoder's output is gathered
 * into one pooled byte buffer, and output_ passes it to the callback before encode() returns.
 * width_ and height_ hold the source size as given, while the encoder works at that size rounded
 * down to even. A frame of another size, or one arriving with no encoder open, makes encode() open
 * a new one with the rates last set.
 */
#include "webrtc/codecs/OpenH264Encoder.h"

#include <wels/codec_api.h>

#include <algorithm>

namespace td::rtc {

OpenH264Encoder::OpenH264Encoder(VideoCodecInfo info) : info_(std::move(info)) {}

OpenH264Encoder::~OpenH264Encoder() { release(); }

void OpenH264Encoder::setCallback(Callback callback) { output_.setCallback(std::move(callback)); }

int OpenH264Encoder::startEncode(const VideoEncoderSettings& settings, int) {
  width_ = settings.width;
  height_ = settings.height;
  // Raised to at least 100 kbps and 1 frame per second, so an unset 0 does not reach the encoder:
  // 0 kbps becomes 100000 bps.
  bitrateBps_ = int(std::max<uint32_t>(settings.startBitrateKbps, 100)) * 1000;
  frameRate_ = float(std::max<uint32_t>(settings.maxFramerate, 1));
  return open() ? 0 : -1;
}

bool OpenH264Encoder::open() {
  // Must come before the create call, which would otherwise overwrite the only pointer to a
  // running encoder.
  release();
  // Clearing the low bit rounds down to even: 1921x1081 becomes 1920x1080, an odd column and row
  // that prepare() can drop without scaling. A side of 1 becomes 0 and is refused.
  const int w = width_ & ~1, h = height_ & ~1;
  if (w < 2 || h < 2) return false;
  if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return false;
  int traceLevel = WELS_LOG_ERROR;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  SEncParamExt p;
  encoder_->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = bitrateBps_;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = frameRate_;
  p.bEnableFrameSkip = false;  // one output per input
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = false;
  p.uiIntraPeriod = 0;  // key frames on request only
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = frameRate_;
  layer.iSpatialBitrate = bitrateBps_;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (encoder_->InitializeExt(&p) != cmResultSuccess) {
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
    return false;
  }
  int format = videoFormatI420;
  encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return true;
}

int OpenH264Encoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!frame.buffer) return -1;
  // Compared with the unrounded size; against the rounded one, an odd-sized source would look
  // changed at every frame and reopen the encoder each time.
  if (!encoder_ || frame.width() != width_ || frame.height() != height_) {
    width_ = frame.width();
    height_ = frame.height();
    if (!open()) return -1;
  }
  const int w = width_ & ~1, h = height_ & ~1;
  I420View view;
  if (!input_.prepare(frame, w, h, view)) return -1;

  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = view.strideY;
  pic.iStride[1] = view.strideU;
  pic.iStride[2] = view.strideV;
  // The API takes non-const pointers. After an in-place prepare() these are the frame's own
  // planes, and view keeps them alive through EncodeFrame().
  pic.pData[0] = const_cast<uint8_t*>(view.y);
  pic.pData[1] = const_cast<uint8_t*>(view.u);
  pic.pData[2] = const_cast<uint8_t*>(view.v);
  pic.uiTimeStamp = frame.timestampNs / 1000000;
  if (EncoderOutput::wantsKeyFrame(frameTypes)) encoder_->ForceIntraFrame(true);

  const int64_t startMs = EncoderOutput::nowMs();
  SFrameBSInfo info{};
  if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return -1;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return 0;

  // OpenH264 writes its NAL units with start codes; the layers lie one after another.
  auto bytes = output_.acquire();
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    // A layer's NAL units lie end to end in pBsBuf, so its size is the sum of their lengths: 20, 8
    // and 1000 bytes make 1028.
    for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
    bytes->insert(bytes->end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (bytes->empty()) return 0;

  EncodedImage image;
  image.buffer = std::move(bytes);
  image.encodedWidth = w;
  image.encodedHeight = h;
  image.frameType = (info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI) ? VideoFrameType::Key
                                                                                                  : VideoFrameType::Delta;
  output_.deliver(image, frame, startMs, "H264");
  return 0;
}

int OpenH264Encoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate) {
  bitrateBps_ = int(std::max<uint32_t>(bitrateKbps, 100)) * 1000;
  frameRate_ = float(std::max<uint32_t>(framerate, 1));
  // Changes the running encoder without reopening it; with none open, the stored values wait for
  // the next open().
  if (encoder_) {
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = bitrateBps_;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate);
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &frameRate_);
  }
  return 0;
}

// Size, rates and callback are kept, so a later encode() can open the encoder again; a second call
// finds no encoder to destroy.
int OpenH264Encoder::release() {
  if (encoder_) {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }
  input_.reset();
  return 0;
}

}  // namespace td::rtc
