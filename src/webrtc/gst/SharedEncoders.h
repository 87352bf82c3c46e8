#pragma once
// The encoders of one video source: viewers that can take the same stream share one EncoderGroup.
// Each connected send stream is placed in the group of its key (codec, profile family, frame-rate
// cap, bit rate tier); when its rate control moves it to another tier it changes group (a group of
// its own when it is alone there) and starts there with a key frame. Every picture of the source
// goes to each group; the newest one is kept to start new groups with.
//
// Threading: every method from any thread except a group's encoder thread (place() and leave()
// may stop a group, which joins that thread). mutex_ guards the groups and the placements; groups
// are stopped outside it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "webrtc/api/VideoFrame.h"
#include "webrtc/gst/EncoderGroup.h"

namespace td::rtc {

class VideoSendStream;

class SharedEncoders {
 public:
  SharedEncoders() = default;
  ~SharedEncoders();
  SharedEncoders(const SharedEncoders&) = delete;
  SharedEncoders& operator=(const SharedEncoders&) = delete;

  // A picture of the source, for every group (never blocks).
  void pushFrame(const VideoFrame& frame);

  // Puts the stream in the group of its current key, moving it when the key changed.
  void place(const std::shared_ptr<VideoSendStream>& stream);
  void leave(const VideoSendStream* stream);
  void requestKeyFrame(const VideoSendStream* stream);

  // The group a stream is in (0 when none) and how many members it has.
  std::pair<uint64_t, size_t> groupOf(const VideoSendStream* stream) const;
  size_t groupCount() const;
  // Encoder calls of the group a stream is in.
  int64_t encodeCalls(const VideoSendStream* stream) const;

 private:
  void recheck();
  std::shared_ptr<EncoderGroup> detachLocked(const VideoSendStream* stream);

  mutable std::mutex mutex_;
  std::map<EncoderGroupKey, std::shared_ptr<EncoderGroup>> groups_;
  std::map<const VideoSendStream*, std::pair<std::weak_ptr<VideoSendStream>, EncoderGroupKey>> placed_;
  std::optional<VideoFrame> latest_;
  uint64_t nextId_ = 1;
  std::chrono::steady_clock::time_point nextRecheck_{};
};

}  // namespace td::rtc
