#include "webrtc/gst/EncoderGroup.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>

#include "webrtc/api/FrameTrace.h"
#include "webrtc/gst/VideoSendStream.h"

namespace td::rtc {

namespace {

constexpr double kMinFps = 5;

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t monotonicMs() { return monotonicNs() / 1'000'000; }

}  // namespace

int EncoderGroup::tierOf(int64_t targetBps) {
  for (int t = 0; t < kTierCount; ++t)
    if (targetBps >= kTierFloorsBps[t]) return t;
  return kTierCount - 1;
}

int EncoderGroup::scaleFor(int64_t targetBps, int currentPercent) {
  constexpr int steps = int(std::size(kScalePercents));
  int current = 0;
  while (current < steps - 1 && kScalePercents[current] > currentPercent) ++current;
  int wanted = 0;
  while (wanted < steps - 1 && targetBps < kScaleFloorsBps[wanted]) ++wanted;
  // Larger again only once the target is clearly above the larger step's floor.
  while (wanted < current && double(targetBps) < kScaleUpMargin * double(kScaleFloorsBps[wanted])) ++wanted;
  return kScalePercents[wanted];
}

EncoderGroup::EncoderGroup(uint64_t id, EncoderGroupKey key, std::shared_ptr<VideoEncoderFactory> encoders,
                           VideoCodecInfo codec)
    : id_(id), key_(std::move(key)), encoders_(std::move(encoders)), codec_(std::move(codec)) {
  thread_ = std::thread([this] { loop(); });
}

EncoderGroup::~EncoderGroup() { stop(); }

void EncoderGroup::add(const std::shared_ptr<VideoSendStream>& member, const std::optional<VideoFrame>& latest) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    members_.push_back({member, Clock::now()});
    if (!held_ && !slot_ && latest) slot_ = latest;
    keyPending_ = true;  // a joining member starts with a key frame
  }
  wake_.notify_one();
}

bool EncoderGroup::remove(const VideoSendStream* member) {
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [member](const Member& m) { return m.stream.get() == member; });
  return members_.empty();
}

size_t EncoderGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

int64_t EncoderGroup::encodeCalls() const {
  std::lock_guard lock(mutex_);
  return encodeCalls_;
}

std::vector<std::shared_ptr<VideoSendStream>> EncoderGroup::members() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<VideoSendStream>> out;
  out.reserve(members_.size());
  for (auto& m : members_) out.push_back(m.stream);
  return out;
}

void EncoderGroup::deliver(const VideoFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    slot_ = frame;
  }
  wake_.notify_one();
}

void EncoderGroup::requestKeyFrame(const VideoSendStream* from) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || keyPending_) return;
    // A member that was already here when the last key frame was started gets that one.
    auto member = std::find_if(members_.begin(), members_.end(), [from](const Member& m) { return m.stream.get() == from; });
    const auto now = Clock::now();
    if (member != members_.end() && member->joined <= keyStarted_ && now - keyStarted_ < kKeyCoalesce) return;
    keyPending_ = true;
  }
  wake_.notify_one();
}

void EncoderGroup::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    slot_.reset();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

EncoderGroup::Work EncoderGroup::next(std::unique_lock<std::mutex>& lock, VideoFrame& frame) {
  for (;;) {
    if (stopping_) return Work::Stop;
    const auto now = Clock::now();
    if (slot_) {
      VideoFrame newest = std::move(*slot_);
      slot_.reset();
      // The same picture again (an idle re-send) brings nothing new to encode.
      if (!held_ || held_->buffer != newest.buffer) {
        held_ = std::move(newest);
        newPending_ = true;
        stillAt_ = now + kStillAfter;
        refining_ = true;
        refinements_ = 0;
      }
    }
    if (newPending_) {
      // Frame-rate cap: a new picture closer than the frame interval (with some tolerance for
      // capture jitter) to the last new one waits for its turn, and a newer one takes its place
      // meanwhile. It is never dropped: on a screen that then stays still nothing would follow it.
      const int64_t nowNs = monotonicNs();
      const int64_t due = fps_ > 0 && lastNewNs_ >= 0 ? lastNewNs_ + int64_t(0.85e9 / fps_) : 0;
      if (keyPending_ || nowNs >= due) {
        newPending_ = false;
        frame = *held_;
        return Work::Frame;
      }
      FrameTrace::mark("held", nowNs, held_->timestampNs);
      wake_.wait_for(lock, std::chrono::nanoseconds(due - nowNs));
      continue;
    }
    // While pictures keep coming, a pending key frame goes with the next one; once the picture is
    // still, it is made of the held picture.
    const bool still = !refining_ || now >= stillAt_;
    if (keyPending_ && held_ && still) {
      frame = *held_;
      return Work::Key;
    }
    if (refining_ && held_ && now >= stillAt_) {
      frame = *held_;
      if (++refinements_ >= kMaxRefinements) refining_ = false;
      stillAt_ = now + kRefineEvery;
      return Work::Refine;
    }
    if (refining_ && held_) {
      wake_.wait_until(lock, stillAt_);
    } else {
      wake_.wait(lock);
    }
  }
}

void EncoderGroup::loop() {
  pthread_setname_np(pthread_self(), "tdrtc.encoder");
  std::unique_lock lock(mutex_);
  for (;;) {
    VideoFrame frame;
    Work work = next(lock, frame);
    if (work == Work::Stop) break;
    lock.unlock();
    encodeOne(std::move(frame), work);
    lock.lock();
  }
  held_.reset();
  lock.unlock();
  if (encoder_) {
    encoder_->release();
    encoder_.reset();
  }
}

void EncoderGroup::encodeOne(VideoFrame frame, Work work) {
  auto members = this->members();
  if (encoderFailed_ || members.empty()) {
    std::lock_guard lock(mutex_);
    refining_ = false;
    if (work == Work::Key) keyPending_ = false;
    return;
  }
  const int64_t nowMs = monotonicMs();

  // Rates: the lowest target of the members (all within one tier), the frame rate as the
  // degradation preference says; the size only on a slow link (scaleFor).
  int64_t target = INT64_MAX, maxBps = 0;
  DegradationPreference preference = members.front()->degradationPreference();
  for (auto& m : members) {
    target = std::min(target, m->targetBitrate(nowMs));
    maxBps = std::max(maxBps, m->maxBitrate());
  }
  const double fpsCap = key_.fps > 0 ? double(key_.fps) : 60.0;
  if (fps_ <= 0) fps_ = fpsCap;
  if (preference == DegradationPreference::MaintainFramerate || preference == DegradationPreference::Disabled ||
      avgFrameBits_ <= 0) {
    fps_ = fpsCap;
  } else {
    const bool balanced = preference == DegradationPreference::Balanced;
    const double minFps = balanced && target < kLowRateBps ? std::min(fpsCap, kLowRateMinFps) : kMinFps;
    double sustainable = double(target) / avgFrameBits_;
    if (sustainable < 0.8 * fps_) {
      fps_ = std::max(minFps, sustainable);
    } else if (sustainable > 0.95 * fps_) {
      fps_ = std::min(fpsCap, fps_ + 1);
    }
    fps_ = std::min(fps_, fpsCap);
  }

  bool key;
  {
    std::lock_guard lock(mutex_);
    key = keyPending_;
  }
  // The capture time: the picture's own for a new picture; now for a picture encoded again, so
  // that time stamps keep increasing.
  int64_t captureNs = frame.timestampNs;
  const int64_t now = monotonicNs();
  if (work != Work::Frame || captureNs <= 0 || captureNs > now + 1'000'000'000) captureNs = now;
  if (work == Work::Frame)
    FrameTrace::mark("slot", now, captureNs);
  else
    FrameTrace::mark("again", captureNs, frame.timestampNs);  // the held picture encoded again, newly stamped
  frame.timestampNs = captureNs;
  frame.rtpTimestamp = uint32_t(uint64_t(captureNs) * 9 / 100'000);

  if (!encoder_ || frame.width() != encoderWidth_ || frame.height() != encoderHeight_) {
    // The first picture, or a new size: a new stream at this size, starting with a key frame.
    if (encoder_) {
      encoder_->release();
    } else {
      encoder_ = encoders_ ? encoders_->createEncoder(codec_) : nullptr;
      if (!encoder_) {
        encoderFailed_ = true;
        return;
      }
      encoder_->setCallback([this](const EncodedImage& image, const CodecSpecificInfo&) { return onEncoded(image); });
    }
    VideoEncoderSettings settings;
    settings.width = frame.width();
    settings.height = frame.height();
    settings.startBitrateKbps = uint32_t(std::max<int64_t>(target / 1000, 1));
    settings.maxBitrateKbps = uint32_t(maxBps / 1000);
    settings.maxFramerate = uint32_t(std::max(1.0, fpsCap));
    // The encoder decides how many of the cores it uses (LowLatencyH264Encoder: one thread).
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    if (encoder_->startEncode(settings, cores) != 0) {
      encoder_.reset();
      encoderFailed_ = true;
      return;
    }
    encoderWidth_ = frame.width();
    encoderHeight_ = frame.height();
    ratesKbps_ = settings.startBitrateKbps;
    ratesFps_ = uint32_t(fps_ + 0.5);
    implementation_ = encoder_->implementationName();
    key = true;
  }

  // Only a sender that may give up resolution gets a smaller picture.
  const bool mayScale = preference == DegradationPreference::Balanced || preference == DegradationPreference::MaintainFramerate;
  if (const int percent = mayScale ? scaleFor(target, scalePercent_) : 100; percent != scalePercent_) {
    // A new size starts a new stream: the encoder's next frame is a key frame.
    if (encoder_->setScale(percent) == 0) {
      scalePercent_ = percent;
      avgFrameBits_ = 0;
      key = true;
    }
  }

  uint32_t kbps = uint32_t(std::max<int64_t>(target / 1000, 1));
  uint32_t fps = uint32_t(std::max(1.0, fps_ + 0.5));
  if (kbps != ratesKbps_ || fps != ratesFps_) {
    encoder_->setBitrate(kbps, fps);
    ratesKbps_ = kbps;
    ratesFps_ = fps;
  }
  targetBps_ = target;
  currentFps_ = fps_;

  {
    std::lock_guard lock(mutex_);
    if (key) {
      keyPending_ = false;
      keyStarted_ = Clock::now();
    }
    encodeCalls_++;
  }
  std::vector<VideoFrameType> types{key ? VideoFrameType::Key : VideoFrameType::Delta};
  encodingNs_ = captureNs;
  encodeStart_ = Clock::now();
  const int64_t startNs = monotonicNs();
  encodingRefinement_ = work == Work::Refine;
  int refineStep = 0;
  {
    std::lock_guard lock(mutex_);
    refineStep = std::max(0, refinements_ - 1);
  }
  lastOutputBytes_ = 0;
  int rc = work == Work::Refine && !key ? encoder_->refine(frame, refineStep) : encoder_->encode(frame, types);
  if (rc != 0) {
    // A new picture that failed as a key frame asks again with the next one; a picture encoded
    // again is not retried.
    std::lock_guard lock(mutex_);
    if (key && work == Work::Frame) keyPending_ = true;
    if (work != Work::Frame) refining_ = false;
    return;
  }
  if (work == Work::Frame) lastNewNs_ = startNs;
  if (work == Work::Key) {
    // A key frame of the still picture is sharpened again from scratch.
    std::lock_guard lock(mutex_);
    refining_ = true;
    refinements_ = 0;
    stillAt_ = Clock::now() + kRefineEvery;
  } else if (work == Work::Refine) {
    // Each refinement is finer and costs more than the one before: once one took more than half
    // a second of the bit rate, the next would hold the link up too long.
    if (double(lastOutputBytes_) * 8 > 0.5 * double(target)) {
      std::lock_guard lock(mutex_);
      refining_ = false;
    }
  }
}

bool EncoderGroup::onEncoded(const EncodedImage& image) {
  if (!image.buffer || image.buffer->empty()) return false;
  lastOutputBytes_ = image.size();
  FrameTrace::mark("encoded", monotonicNs(), encodingNs_);
  const double bits = double(image.size()) * 8;
  // Refinements of a still picture are not what the moving picture costs.
  if (!encodingRefinement_) avgFrameBits_ = avgFrameBits_ <= 0 ? bits : 0.9 * avgFrameBits_ + 0.1 * bits;
  EncodedFrameInfo info;
  info.captureNs = encodingNs_;
  info.encodeSeconds = std::chrono::duration<double>(Clock::now() - encodeStart_).count();
  info.groupId = id_;
  info.targetBps = targetBps_;
  info.fpsLimit = currentFps_;
  info.implementation = implementation_;
  auto members = this->members();
  info.groupSize = int(members.size());
  for (auto& m : members) m->sendEncoded(image, info);
  return true;
}

}  // namespace td::rtc
