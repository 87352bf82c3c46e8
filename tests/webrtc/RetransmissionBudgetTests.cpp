#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "webrtc/gst/RetransmissionBudget.h"
#include "webrtc/gst/VideoSendStream.h"

namespace td::rtc {
namespace {

constexpr size_t kPacket = 1400;

// Requests arriving at a steady rate for a few seconds against a fixed estimate: what is granted
// stays within the budget's share of the estimate (plus one burst, at least a packet), and a
// light loss is answered in full.
TEST(RetransmissionBudget, HoldsRequestsToAShareOfTheEstimate) {
  struct Case {
    const char* name;
    int64_t estimateBps;
    int requestsPerSecond;
    bool allGranted;
  } cases[] = {
      {"a storm on a 1 Mbit/s link", 1'000'000, 2000, false},
      {"a storm on a 150 kbit/s link", 150'000, 500, false},
      {"light loss on a 1 Mbit/s link", 1'000'000, 10, true},
      {"light loss on a 20 Mbit/s link", 20'000'000, 200, true},
  };
  constexpr int64_t kSeconds = 5;
  for (const auto& c : cases) {
    RetransmissionBudget budget;
    int64_t grantedBits = 0;
    int requests = 0;
    const int64_t stepUs = 1'000'000 / c.requestsPerSecond;
    for (int64_t us = 0; us < kSeconds * 1'000'000; us += stepUs, ++requests)
      if (budget.take(kPacket, us / 1000, c.estimateBps)) grantedBits += int64_t(kPacket) * 8;
    const double rate = RetransmissionBudget::kShare * double(c.estimateBps);
    const double burst = std::max(rate * double(RetransmissionBudget::kBurstMs) / 1000.0, double(kPacket) * 8);
    const double allowed = rate * double(kSeconds) + burst;
    EXPECT_LE(double(grantedBits), allowed) << c.name;
    EXPECT_EQ(budget.granted() + budget.denied(), requests) << c.name;
    if (c.allGranted) {
      EXPECT_EQ(budget.denied(), 0) << c.name;
    } else {
      // The budget is used, not starved: most of it goes out.
      EXPECT_GE(double(grantedBits), 0.8 * RetransmissionBudget::kShare * double(c.estimateBps) * kSeconds) << c.name;
      EXPECT_GT(budget.denied(), 0) << c.name;
    }
  }
}

TEST(RetransmissionBudget, AFallingEstimateShrinksWhatWasSavedAndSpendingIsReported) {
  RetransmissionBudget budget;
  constexpr int64_t kBits = int64_t(kPacket) * 8;
  // At 20 Mbit/s the bucket holds a burst of about 90 packets...
  ASSERT_TRUE(budget.take(kPacket, 0, 20'000'000));
  EXPECT_EQ(budget.spentBps(500), kBits);
  // ...of which one packet is left once the estimate is 200 kbit/s (40 kbit/s for 250 ms is less).
  EXPECT_TRUE(budget.take(kPacket, 1000, 200'000));
  EXPECT_FALSE(budget.take(kPacket, 1000, 200'000));
  EXPECT_EQ(budget.spentBps(1500), kBits);  // the packet at 0 ms is more than a second old
  // It fills at 40 kbit/s: the next packet after 280 ms.
  EXPECT_FALSE(budget.take(kPacket, 1200, 200'000));
  EXPECT_TRUE(budget.take(kPacket, 1300, 200'000));
  EXPECT_EQ(budget.granted(), 3);
  EXPECT_EQ(budget.denied(), 2);
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The stream's video target gives way to the retransmissions it lets through, so that both
// together stay within the estimate.
TEST(RetransmissionBudget, VideoTargetLeavesRoomForRetransmissions) {
  auto stream = std::make_shared<VideoSendStream>(nullptr, nullptr, 1234);
  stream->setBitrateBounds(150'000, 1'000'000, 20'000'000);
  const int64_t before = stream->targetBitrate(steadyMs());
  EXPECT_EQ(before, 1'000'000);
  int granted = 0;
  for (int i = 0; i < 1000; ++i) granted += stream->allowRetransmission() ? 1 : 0;
  EXPECT_GT(granted, 0);
  EXPECT_LT(granted, 1000);
  const int64_t rtxBps = int64_t(granted) * int64_t(kPacket) * 8;
  const int64_t after = stream->targetBitrate(steadyMs());
  EXPECT_LT(after, before);
  EXPECT_LE(after + std::min<int64_t>(rtxBps, before), before + 1);
  EXPECT_GE(after, int64_t((1.0 - RetransmissionBudget::kShare) * double(before)));
}

}  // namespace
}  // namespace td::rtc
