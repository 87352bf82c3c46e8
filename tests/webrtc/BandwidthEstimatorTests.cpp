#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "webrtc/gst/BandwidthEstimator.h"

namespace td::rtc {
namespace {

TEST(BandwidthEstimator, StartsAtTheStartBitrateWithinBounds) {
  struct Case {
    int64_t min, start, max, expected;
  } cases[] = {
      {2'000'000, 15'000'000, 20'000'000, 15'000'000},
      {1'000'000, 1'000'000, 1'000'000, 1'000'000},
      {2'000'000, 50'000'000, 20'000'000, 20'000'000},  // start above max is clamped
      {2'000'000, 500'000, 20'000'000, 2'000'000},      // start below min is clamped
  };
  for (const auto& c : cases) {
    BandwidthEstimator e;
    e.setBounds(c.min, c.start, c.max);
    EXPECT_EQ(e.estimate(0), c.expected) << c.min << " " << c.start << " " << c.max;
    EXPECT_FALSE(e.hasFeedback());
  }
}

TEST(BandwidthEstimator, RembBelowTheSendRateLimitsTheEstimate) {
  BandwidthEstimator e;
  e.setBounds(1'000'000, 15'000'000, 20'000'000);
  e.onRemb(4'000'000, 1000, 6'000'000);  // the receiver gets less than is sent...
  EXPECT_EQ(e.estimate(1000), 15'000'000);  // ...which may be a key frame in the last second
  e.onRemb(4'000'000, 1000 + BandwidthEstimator::kOveruseForMs, 6'000'000);  // but it lasts
  EXPECT_EQ(e.estimate(1000 + BandwidthEstimator::kOveruseForMs), 4'000'000);
  e.onRemb(100'000, 3000, 6'000'000);  // below the minimum bound
  EXPECT_EQ(e.estimate(3000), 1'000'000);
  // When the REMB ages the estimate stays where overuse left it, then grows on loss-free reports.
  EXPECT_EQ(e.estimate(60'000), 1'000'000);
  e.onLoss(0.0, 60'000);
  EXPECT_GT(e.estimate(60'000), 1'000'000);
}

TEST(BandwidthEstimator, RembAboveTheSendRateDoesNotLimit) {
  // An idle sender gets a REMB of about 1.5 times what it sends: no reason to lower the target.
  BandwidthEstimator e;
  e.setBounds(2'000'000, 15'000'000, 20'000'000);
  e.onRemb(450'000, 1000, 300'000);
  EXPECT_EQ(e.estimate(1000), 15'000'000);
  e.onRemb(450'000, 2000, 0);  // nothing sent yet
  EXPECT_EQ(e.estimate(2000), 15'000'000);
  e.onRemb(5'000'000, 3000, 8'000'000);  // then overuse: a key frame's second passes unheeded...
  EXPECT_EQ(e.estimate(3000), 15'000'000);
  e.onRemb(5'000'000, 3500, 1'000'000);  // the key frame's second is over
  e.onRemb(5'000'000, 3000 + BandwidthEstimator::kOveruseForMs, 8'000'000);
  EXPECT_EQ(e.estimate(3000 + BandwidthEstimator::kOveruseForMs), 15'000'000);
  e.onRemb(5'000'000, 5000, 8'000'000);  // ...lasting overuse limits
  e.onRemb(5'000'000, 5000 + BandwidthEstimator::kOveruseForMs, 8'000'000);
  EXPECT_EQ(e.estimate(5000 + BandwidthEstimator::kOveruseForMs), 5'000'000);
}

TEST(BandwidthEstimator, LossLowersAndLossFreeReportsRaise) {
  BandwidthEstimator e;
  e.setBounds(1'000'000, 10'000'000, 20'000'000);
  e.onLoss(0.5, 0);
  EXPECT_EQ(e.estimate(0), 7'500'000);
  e.onLoss(0.05, 100);  // moderate loss holds the estimate
  EXPECT_EQ(e.estimate(100), 7'500'000);
  int64_t now = 1000;
  for (int i = 0; i < 100; ++i, now += 250) e.onLoss(0.0, now);
  EXPECT_EQ(e.estimate(now), 20'000'000);  // grows back, never above the maximum
  for (int i = 0; i < 100; ++i, now += 250) e.onLoss(0.9, now);
  EXPECT_EQ(e.estimate(now), 1'000'000);  // never below the minimum
}

// A sender on a link of a given capacity, in 100 ms steps: it sends at the estimate, the viewer
// receives at most the capacity, reports the share lost once a second and a REMB of what it
// receives every step. The estimate settles at about the link's rate, however slow, and never
// below the floor.
TEST(BandwidthEstimator, SettlesAtTheRateOfASlowLink) {
  constexpr int64_t kFloor = 150'000;
  struct Case {
    int64_t linkBps, low, high;
  } cases[] = {
      {2'000'000, 1'600'000, 2'400'000},
      {1'000'000, 800'000, 1'200'000},
      {300'000, 240'000, 360'000},
      {50'000, kFloor, kFloor},  // slower than the floor: the floor
  };
  for (const auto& c : cases) {
    BandwidthEstimator e;
    e.setBounds(kFloor, 15'000'000, 20'000'000);
    int64_t sentBits = 0, receivedBits = 0;
    int64_t lowest = INT64_MAX, highest = 0;
    for (int64_t now = 0; now <= 30'000; now += 100) {
      const int64_t send = e.estimate(now);
      const int64_t received = std::min(send, c.linkBps);
      sentBits += send / 10;
      receivedBits += received / 10;
      e.onRemb(received, now, send);
      if (now % 1000 == 0 && sentBits > 0) {
        e.onLoss(1.0 - double(receivedBits) / double(sentBits), now);
        sentBits = receivedBits = 0;
      }
      if (now >= 20'000) {
        lowest = std::min(lowest, e.estimate(now));
        highest = std::max(highest, e.estimate(now));
      }
    }
    EXPECT_GE(lowest, c.low) << c.linkBps;
    EXPECT_LE(highest, c.high) << c.linkBps;
  }
}

}  // namespace
}  // namespace td::rtc
