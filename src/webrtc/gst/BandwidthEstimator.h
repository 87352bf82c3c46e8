#pragma once
// Send-side bandwidth estimate of one peer connection, from the viewer's RTCP feedback: REMB
// (receiver estimated maximum bitrate) when the viewer sends it, and the fraction lost of its
// receiver reports. The estimate stays within the bounds set by setBounds().
//
// There is no bandwidth prober on this stack, so a browser's REMB mostly tracks what it receives
// (about 1.5 times the incoming rate while the sender is idle). A REMB is therefore taken as a
// limit only when it is below the rate actually being sent (the receiver sees overuse) for longer
// than kOveruseForMs: the send rate is that of the last second, so a single key frame raises it
// for a second without the link being any fuller. Above it, the loss-based figure decides.
//
// Threading: not thread-safe; the owner guards it.
#include <cstdint>

namespace td::rtc {

class BandwidthEstimator {
 public:
  static constexpr int64_t kOveruseForMs = 1200;
  void setBounds(int64_t minBps, int64_t startBps, int64_t maxBps);
  // A REMB value in bits per second, received at nowMs while sending sendRateBps.
  void onRemb(int64_t bps, int64_t nowMs, int64_t sendRateBps);
  // A receiver report's fraction lost (0..1), received at nowMs.
  void onLoss(double fractionLost, int64_t nowMs);

  int64_t estimate(int64_t nowMs) const;
  int64_t minBps() const { return min_; }
  int64_t maxBps() const { return max_; }
  bool hasFeedback() const { return lastLossMs_ >= 0 || lastRembMs_ >= 0; }

 private:
  int64_t clamp(int64_t bps) const;
  int64_t min_ = 100'000;
  int64_t max_ = 20'000'000;
  int64_t lossBased_ = 2'000'000;
  int64_t remb_ = 0;
  int64_t lastRembMs_ = -1;
  bool congested_ = false;      // the REMBs have been below the send rate for kOveruseForMs
  int64_t overuseSinceMs_ = -1;  // since when they are below it
  int64_t lastLossMs_ = -1;
  int64_t lastIncreaseMs_ = -1;
};

}  // namespace td::rtc
