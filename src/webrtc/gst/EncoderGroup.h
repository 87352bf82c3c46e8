#pragma once
// One encoder shared by the viewers that take the same stream (same codec and profile family, same
// frame rate cap, same bit rate tier; the size is the source's, scaled on a slow link). It encodes the newest picture on
// its own thread "tdrtc.encoder" and hands every encoded frame to each member, which packetises it
// for its own connection.
//
// - Rates: the bit rate is the lowest of the members' targets (they are all within one tier), the
//   frame rate follows the degradation preference as for a single sender. A new picture that comes
//   too soon after the last one waits for its turn (a newer one takes its place meanwhile).
// - Slow links, for members whose degradation preference is Balanced: below kLowRateBps the
//   frame rate stays at kLowRateMinFps or more, and the picture gets smaller instead (scaleFor:
//   75, 50, then 33 % of each side), down at once and up again only with a margin, so that video
//   keeps moving instead of stalling on huge frames. MaintainFramerate scales the same way;
//   MaintainResolution never scales.
// - Key frames: a joining member and key-frame requests make one key frame for the whole group;
//   requests from members that were already in the group when a key frame was started less than
//   kKeyCoalesceMs before are answered by that key frame.
// - A still picture: once no new picture came for a moment, the held picture is encoded again a
//   few times, each finer (refinement frames, VideoEncoder::refine; they stop early when one takes
//   more than half a second of the bit rate), then the encoder rests until a new picture, a
//   key-frame request or a joining member. Repeats of the held picture (the
//   capturer's idle re-sends) are not encoded.
//
// Threading: deliver(), requestKeyFrame(), add(), remove() and the accessors from any thread;
// mutex_ guards the slot, the members and the counters. Members are called without mutex_ held.
// stop() joins the thread and must not be called from it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/api/VideoCodec.h"

namespace td::rtc {

class VideoSendStream;

// Which members may share an encoder.
struct EncoderGroupKey {
  std::string codec;   // upper-cased codec name
  std::string family;  // H.264: the profile_idc of "profile-level-id" ("42", "64", ...); else empty
  int fps = 0;         // the members' frame-rate cap
  int tier = 0;        // bit rate tier (EncoderGroup::tierOf)
  auto operator<=>(const EncoderGroupKey&) const = default;
};

class EncoderGroup {
 public:
  // Lowest bit rate of each tier, bits per second; tier 0 is the highest.
  static constexpr int64_t kTierFloorsBps[] = {12'000'000, 6'000'000, 3'000'000, 1'500'000, 750'000, 0};
  static constexpr int kTierCount = int(std::size(kTierFloorsBps));
  static int tierOf(int64_t targetBps);

  static constexpr int64_t kLowRateBps = 1'000'000;
  static constexpr double kLowRateMinFps = 15;
  // The scale steps (percent of each side) and the lowest target each is used at.
  static constexpr int kScalePercents[] = {100, 75, 50, 33};
  static constexpr int64_t kScaleFloorsBps[] = {600'000, 350'000, 200'000, 0};
  static constexpr double kScaleUpMargin = 1.2;
  // The scale for targetBps when the picture is at currentPercent now.
  static int scaleFor(int64_t targetBps, int currentPercent);

  static constexpr std::chrono::milliseconds kKeyCoalesce{250};
  static constexpr std::chrono::milliseconds kStillAfter{150};   // no new picture for this long: still
  static constexpr std::chrono::milliseconds kRefineEvery{60};
  static constexpr int kMaxRefinements = 4;

  EncoderGroup(uint64_t id, EncoderGroupKey key, std::shared_ptr<VideoEncoderFactory> encoders, VideoCodecInfo codec);
  ~EncoderGroup();
  EncoderGroup(const EncoderGroup&) = delete;
  EncoderGroup& operator=(const EncoderGroup&) = delete;

  uint64_t id() const { return id_; }
  const EncoderGroupKey& key() const { return key_; }

  // Adds a member; it gets a key frame (made from `latest` when the group has no picture yet).
  void add(const std::shared_ptr<VideoSendStream>& member, const std::optional<VideoFrame>& latest);
  // True when the group is empty afterwards.
  bool remove(const VideoSendStream* member);
  size_t size() const;

  // The newest picture of the source (never blocks; the newest one wins).
  void deliver(const VideoFrame& frame);
  void requestKeyFrame(const VideoSendStream* from);

  // Times the encoder was asked to encode a frame.
  int64_t encodeCalls() const;

  // Ends the thread and releases the encoder. Idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Member {
    std::shared_ptr<VideoSendStream> stream;
    Clock::time_point joined;
  };
  void loop();
  // What to encode next, or nothing to stop; waits for it (lock held on entry and exit).
  enum class Work { Frame, Refine, Key, Stop };
  Work next(std::unique_lock<std::mutex>& lock, VideoFrame& frame);
  void encodeOne(VideoFrame frame, Work work);
  bool onEncoded(const EncodedImage& image);
  std::vector<std::shared_ptr<VideoSendStream>> members() const;

  const uint64_t id_;
  const EncoderGroupKey key_;
  const std::shared_ptr<VideoEncoderFactory> encoders_;
  const VideoCodecInfo codec_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Member> members_;
  std::optional<VideoFrame> slot_;  // the newest picture not yet taken
  std::optional<VideoFrame> held_;  // the picture last taken (the encoder's reference)
  bool stopping_ = false;
  bool keyPending_ = true;
  Clock::time_point keyStarted_{};  // when the last key frame was started
  Clock::time_point stillAt_{};     // when the held picture counts as still (refinement due)
  bool refining_ = false;           // refinement frames still due for the held picture
  bool newPending_ = false;         // the held picture is new and waits for its turn
  int refinements_ = 0;
  int64_t encodeCalls_ = 0;

  // Encoder thread only.
  std::unique_ptr<VideoEncoder> encoder_;
  bool encoderFailed_ = false;
  int encoderWidth_ = 0, encoderHeight_ = 0;
  uint32_t ratesKbps_ = 0, ratesFps_ = 0;
  int scalePercent_ = 100;
  double fps_ = 0;              // current frame-rate limit
  double avgFrameBits_ = 0;     // running mean of encoded frame sizes
  int64_t lastNewNs_ = -1;      // when the last new picture was started (monotonic ns)
  int64_t targetBps_ = 0;
  double currentFps_ = 0;
  // The frame being encoded: its capture time and how long the encoder took.
  int64_t encodingNs_ = 0;
  Clock::time_point encodeStart_{};
  bool encodingRefinement_ = false;
  size_t lastOutputBytes_ = 0;
  std::string implementation_;
  std::thread thread_;
};

}  // namespace td::rtc
