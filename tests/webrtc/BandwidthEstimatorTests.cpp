#include <gtest/gtest.h>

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

TEST(BandwidthEstimator, RembLimitsTheEstimateUntilItIsStale) {
  BandwidthEstimator e;
  e.setBounds(1'000'000, 15'000'000, 20'000'000);
  e.onRemb(4'000'000, 1000);
  EXPECT_EQ(e.estimate(1000), 4'000'000);
  e.onRemb(100'000, 2000);  // below the minimum bound
  EXPECT_EQ(e.estimate(2000), 1'000'000);
  EXPECT_EQ(e.estimate(2000 + 60'000), 15'000'000);  // an old REMB no longer limits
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

TEST(BandwidthEstimator, LossFreeGrowthStaysNearAFreshRemb) {
  BandwidthEstimator e;
  e.setBounds(1'000'000, 2'000'000, 20'000'000);
  int64_t now = 0;
  for (int i = 0; i < 200; ++i, now += 250) {
    e.onRemb(5'000'000, now);
    e.onLoss(0.0, now);
  }
  EXPECT_EQ(e.estimate(now), 5'000'000);
}

}  // namespace
}  // namespace td::rtc
