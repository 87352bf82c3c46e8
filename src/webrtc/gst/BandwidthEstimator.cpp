#include "webrtc/gst/BandwidthEstimator.h"

#include <algorithm>

namespace td::rtc {

namespace {
constexpr int64_t kRembValidMs = 5'000;    // a REMB older than this no longer limits the estimate
constexpr int64_t kIncreaseEveryMs = 200;  // at most one loss-free increase per interval
constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr double kIncrease = 1.08;
constexpr double kOveruse = 0.95;  // a REMB below this share of the send rate limits the estimate
}  // namespace

void BandwidthEstimator::setBounds(int64_t minBps, int64_t startBps, int64_t maxBps) {
  max_ = std::max<int64_t>(maxBps, 1);
  min_ = std::clamp<int64_t>(minBps, 1, max_);
  lossBased_ = clamp(startBps);
}

int64_t BandwidthEstimator::clamp(int64_t bps) const { return std::clamp(bps, min_, max_); }

void BandwidthEstimator::onRemb(int64_t bps, int64_t nowMs, int64_t sendRateBps) {
  if (bps <= 0) return;
  remb_ = bps;
  lastRembMs_ = nowMs;
  const bool below = sendRateBps > 0 && double(bps) < kOveruse * double(sendRateBps);
  if (!below) {
    overuseSinceMs_ = -1;
  } else if (overuseSinceMs_ < 0) {
    overuseSinceMs_ = nowMs;
  }
  congested_ = below && nowMs - overuseSinceMs_ >= kOveruseForMs;
  // Overuse also pulls the loss-based figure down, so that it does not jump back when the REMB ages.
  if (congested_) lossBased_ = clamp(std::min(lossBased_, bps));
}

void BandwidthEstimator::onLoss(double fractionLost, int64_t nowMs) {
  lastLossMs_ = nowMs;
  if (fractionLost > kHighLoss) {
    lossBased_ = clamp(int64_t(double(lossBased_) * (1.0 - 0.5 * fractionLost)));
  } else if (fractionLost < kLowLoss) {
    if (lastIncreaseMs_ < 0 || nowMs - lastIncreaseMs_ >= kIncreaseEveryMs) {
      lossBased_ = clamp(int64_t(double(lossBased_) * kIncrease) + 1000);
      lastIncreaseMs_ = nowMs;
    }
  }
}

int64_t BandwidthEstimator::estimate(int64_t nowMs) const {
  int64_t bps = lossBased_;
  if (congested_ && lastRembMs_ >= 0 && nowMs - lastRembMs_ <= kRembValidMs) bps = std::min(bps, remb_);
  return clamp(bps);
}

}  // namespace td::rtc
