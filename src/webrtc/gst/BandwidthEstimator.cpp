#include "webrtc/gst/BandwidthEstimator.h"

#include <algorithm>

namespace td::rtc {

namespace {
constexpr int64_t kRembValidMs = 5'000;    // a REMB older than this no longer limits the estimate
constexpr int64_t kIncreaseEveryMs = 200;  // at most one loss-free increase per interval
constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr double kIncrease = 1.08;
}  // namespace

void BandwidthEstimator::setBounds(int64_t minBps, int64_t startBps, int64_t maxBps) {
  max_ = std::max<int64_t>(maxBps, 1);
  min_ = std::clamp<int64_t>(minBps, 1, max_);
  lossBased_ = clamp(startBps);
}

int64_t BandwidthEstimator::clamp(int64_t bps) const { return std::clamp(bps, min_, max_); }

void BandwidthEstimator::onRemb(int64_t bps, int64_t nowMs) {
  if (bps <= 0) return;
  remb_ = bps;
  lastRembMs_ = nowMs;
}

void BandwidthEstimator::onLoss(double fractionLost, int64_t nowMs) {
  lastLossMs_ = nowMs;
  if (fractionLost > kHighLoss) {
    lossBased_ = clamp(int64_t(double(lossBased_) * (1.0 - 0.5 * fractionLost)));
  } else if (fractionLost < kLowLoss) {
    if (lastIncreaseMs_ < 0 || nowMs - lastIncreaseMs_ >= kIncreaseEveryMs) {
      int64_t ceiling = max_;
      // Without a fresh REMB the loss-based figure may grow to the maximum; with one it does not
      // run far ahead of what the receiver reports.
      if (lastRembMs_ >= 0 && nowMs - lastRembMs_ <= kRembValidMs) ceiling = std::min(max_, remb_ * 3 / 2);
      lossBased_ = clamp(std::min<int64_t>(int64_t(double(lossBased_) * kIncrease) + 1000, std::max(ceiling, lossBased_)));
      lastIncreaseMs_ = nowMs;
    }
  }
}

int64_t BandwidthEstimator::estimate(int64_t nowMs) const {
  int64_t bps = lossBased_;
  if (lastRembMs_ >= 0 && nowMs - lastRembMs_ <= kRembValidMs) bps = std::min(bps, remb_);
  return clamp(bps);
}

}  // namespace td::rtc
