#pragma once
// Codec descriptions, encoders, decoders and their factories: the contract between the WebRTC
// layer and the codecs it drives.
//
// Threading: a VideoEncoder is created by its factory and then driven from one encoder thread
// (setCallback, startEncode, encode, setRates, release); its callback may be invoked on any thread.
// Factories keep no mutable state and may be called from any thread at any time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/VideoFrame.h"

namespace td::rtc {

struct VideoCodecInfo {
  std::string name;                               // "H264", "VP8", ...
  std::map<std::string, std::string> parameters;  // fmtp: "profile-level-id", "packetization-mode", ...
  std::vector<std::string> scalabilityModes;
  bool operator==(const VideoCodecInfo&) const = default;
};

enum class VideoFrameType : int { Empty = 0, Key = 3, Delta = 4 };
enum class VideoContentType : int { Unspecified = 0, Screenshare = 1 };

// One encoded access unit. For H.264: Annex B byte stream (start codes), SPS/PPS before key frames.
struct EncodedImage {
  std::shared_ptr<const std::vector<uint8_t>> buffer;
  int encodedWidth = 0;
  int encodedHeight = 0;
  uint32_t timeStamp = 0;  // RTP time stamp of the source frame
  int64_t captureTimeMs = 0;
  int64_t encodeStartMs = 0;
  int64_t encodeFinishMs = 0;
  VideoFrameType frameType = VideoFrameType::Delta;
  int rotation = 0;
  VideoContentType contentType = VideoContentType::Unspecified;
  int qp = -1;
  size_t size() const { return buffer ? buffer->size() : 0; }
};

struct CodecSpecificInfo {
  std::string codecName;       // "H264", "VP8"
  int packetizationMode = 0;   // H.264: 0 = non-interleaved (packetization-mode=1 in SDP)
};

struct VideoEncoderSettings {
  int width = 0;
  int height = 0;
  uint32_t startBitrateKbps = 0;
  uint32_t maxBitrateKbps = 0;
  uint32_t maxFramerate = 0;
};

class VideoEncoder {
 public:
  using Callback = std::function<bool(const EncodedImage&, const CodecSpecificInfo&)>;
  virtual ~VideoEncoder() = default;

  virtual void setCallback(Callback callback) = 0;
  // 0 when the encoder is ready afterwards, -1 otherwise.
  virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
  // 0 when the frame was submitted, -1 otherwise. frameTypes holds Key to ask for a key frame.
  virtual int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) = 0;
  // Encodes a picture that stays still once more, finer than before: step 0, 1, ... each with a
  // finer quantiser where the encoder allows it (a delta frame). The default is a plain delta frame.
  virtual int refine(const VideoFrame& frame, int step) { return encode(frame, {VideoFrameType::Delta}); }
  virtual int setBitrate(uint32_t bitrateKbps, uint32_t framerate) = 0;
  // Encodes the pictures at `percent` of their size (each side) from the next frame on; a change
  // of size starts a new stream with a key frame. -1 when the encoder keeps the source's size.
  virtual int setScale(int percent) { return percent == 100 ? 0 : -1; }
  virtual int release() = 0;

  virtual std::string implementationName() const = 0;
  virtual int resolutionAlignment() const { return 1; }
  virtual bool supportsNativeHandle() const { return false; }
};

class VideoDecoder {
 public:
  // Decoded pictures (I420), in decode order.
  using Callback = std::function<void(const VideoFrame&)>;
  virtual ~VideoDecoder() = default;
  virtual void setCallback(Callback callback) = 0;
  virtual int startDecode() = 0;
  virtual int decode(const EncodedImage& image) = 0;
  virtual int release() = 0;
  virtual std::string implementationName() const = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<VideoCodecInfo> supportedCodecs() const = 0;
  virtual std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) const = 0;
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<VideoCodecInfo> supportedCodecs() const = 0;
  virtual std::unique_ptr<VideoDecoder> createDecoder(const VideoCodecInfo& info) const = 0;
};

// The stack's own codecs: OpenH264 for H.264 and libvpx for VP8 (implemented by the WebRTC layer).
std::unique_ptr<VideoEncoderFactory> makeDefaultVideoEncoderFactory();
std::unique_ptr<VideoDecoderFactory> makeDefaultVideoDecoderFactory();

}  // namespace td::rtc
