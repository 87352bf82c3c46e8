/*
 * Stamps finished images and passes them to the callback, which is replaced and read under one
 * mutex.
 */
#include "webrtc/codecs/EncoderOutput.h"

#include <algorithm>
#include <ctime>

namespace td::rtc {

int64_t EncoderOutput::nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool EncoderOutput::wantsKeyFrame(const std::vector<VideoFrameType>& frameTypes) {
  return std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::Key) != frameTypes.end();
}

void EncoderOutput::setCallback(VideoEncoder::Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void EncoderOutput::deliver(EncodedImage& image, const VideoFrame& frame, int64_t startMs, const char* codecName) {
  image.timeStamp = frame.rtpTimestamp;
  image.captureTimeMs = frame.timestampNs / 1000000;
  image.encodeStartMs = startMs;
  image.encodeFinishMs = nowMs();
  image.contentType = VideoContentType::Screenshare;
  CodecSpecificInfo specific{codecName, 0};
  VideoEncoder::Callback callback;
  {
    // The callback is copied under the lock and called outside it, so it may call setCallback()
    // itself without deadlock; one that was just replaced may still receive a last image.
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  if (callback) callback(image, specific);
}

}  // namespace td::rtc
