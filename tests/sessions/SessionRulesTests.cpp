// The peer session's rules: stats line, candidate filter, codec order, estimator bounds.
#include <gtest/gtest.h>

#include "Session/PeerSession.h"

namespace td {
namespace {

using rtc::StatsEntry;
using rtc::StatsReport;
using rtc::StatsValue;
using Values = std::map<std::string, StatsValue>;

StatsReport report(Values out, std::optional<Values> pair = std::nullopt) {
  StatsReport r;
  out.emplace("kind", std::string("video"));
  r["OT01V1"] = StatsEntry{"OT01V1", "outbound-rtp", 0, std::move(out)};
  r["IT01A1"] = StatsEntry{"IT01A1", "inbound-rtp", 0, {{"kind", std::string("audio")}, {"framesEncoded", 999.0}}};
  if (pair) r["CP1"] = StatsEntry{"CP1", "candidate-pair", 0, std::move(*pair)};
  return r;
}

Values counters(double encodeTime, double frames, double sendDelay, double packets, double bytes,
                double huge = 0, double keys = 0) {
  return {{"totalEncodeTime", encodeTime}, {"framesEncoded", int64_t(frames)}, {"totalPacketSendDelay", sendDelay},
          {"packetsSent", int64_t(packets)}, {"framesSent", int64_t(frames)}, {"hugeFramesSent", int64_t(huge)},
          {"keyFramesEncoded", int64_t(keys)}, {"bytesSent", int64_t(bytes)}};
}

Values with(Values v, std::initializer_list<std::pair<const std::string, StatsValue>> extra) {
  for (auto& [k, x] : extra) v[k] = x;
  return v;
}

TEST(StatsLine, FirstReportPrimesAndSecondProducesTheLine) {
  std::map<std::string, double> prev;
  EXPECT_EQ(PeerSession::statsLine(report(counters(0.5, 100, 0.2, 500, 1'000'000)), prev), std::nullopt);
  ASSERT_EQ(prev.size(), 8u);
  EXPECT_EQ(prev["framesEncoded"], 100);

  auto second = with(counters(1.256, 280, 0.2, 500, 4'750'000, 1, 2),
                     {{"targetBitrate", 12'000'000.0}, {"qualityLimitationReason", std::string("none")},
                      {"frameWidth", int64_t(2560)}, {"frameHeight", int64_t(1440)},
                      {"encoderImplementation", std::string("x264")}});
  Values pair{{"nominated", true}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", 31'400'000.0}};
  auto line = PeerSession::statsLine(report(second, pair), prev);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "encoded=180f/3s encode=4.2ms pacer=-ms target=12.0Mbps sent=10.0Mbps available=31.4Mbps "
            "limited=none 2560x1440 huge=1 key=2 [x264]");
  EXPECT_EQ(prev["framesEncoded"], 280);
}

TEST(StatsLine, MissingValuesShowAsPlaceholders) {
  struct Case {
    const char* name;
    std::optional<Values> pair;
    const char* expected;
  };
  const Case cases[] = {
      {"no pair", std::nullopt,
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- 0x0 huge=0 key=0 [?]"},
      {"pair not nominated", Values{{"nominated", false}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", 5e6}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- 0x0 huge=0 key=0 [?]"},
      {"pair in progress", Values{{"nominated", true}, {"state", std::string("in-progress")}, {"availableOutgoingBitrate", 5e6}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- 0x0 huge=0 key=0 [?]"},
      {"active pair without estimate", Values{{"nominated", true}, {"state", std::string("succeeded")}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- 0x0 huge=0 key=0 [?]"},
      {"active pair", Values{{"nominated", true}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", int64_t(5'049'999)}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=5.0Mbps limited=- 0x0 huge=0 key=0 [?]"},
  };
  for (const auto& c : cases) {
    std::map<std::string, double> prev;
    // Counters missing altogether count as 0, as do texts where numbers belong.
    Values empty{{"framesEncoded", std::string("many")}};
    PeerSession::statsLine(report(empty, c.pair), prev);
    auto line = PeerSession::statsLine(report(empty, c.pair), prev);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.expected) << c.name;
  }
}

TEST(StatsLine, PacerAndIntervalDifferences) {
  std::map<std::string, double> prev;
  PeerSession::statsLine(report(counters(1.0, 10, 0.010, 100, 0, 3, 1)), prev);
  auto line = PeerSession::statsLine(report(counters(1.0, 10, 0.040, 130, 375, 3, 1)), prev);
  ASSERT_TRUE(line);
  // No new frames: encode time unknown. 30 packets took 30 ms more: 1.0 ms each. 375 bytes in 3 s.
  EXPECT_EQ(line->substr(0, line->find(" target")), "encoded=0f/3s encode=-ms pacer=1.0ms");
  EXPECT_NE(line->find(" sent=0.0Mbps"), std::string::npos);
  EXPECT_NE(line->find(" huge=0 key=0 "), std::string::npos);
}

TEST(StatsLine, ReportWithoutOutboundVideoKeepsThePreviousSample) {
  std::map<std::string, double> prev;
  StatsReport audioOnly;
  audioOnly["OT01A1"] = StatsEntry{"OT01A1", "outbound-rtp", 0, {{"kind", std::string("audio")}, {"framesEncoded", 5.0}}};
  EXPECT_EQ(PeerSession::statsLine(audioOnly, prev), std::nullopt);
  EXPECT_TRUE(prev.empty());
  PeerSession::statsLine(report(counters(0, 30, 0, 0, 0)), prev);
  EXPECT_EQ(PeerSession::statsLine(audioOnly, prev), std::nullopt);
  EXPECT_EQ(prev["framesEncoded"], 30);
  auto line = PeerSession::statsLine(report(counters(0, 120, 0, 0, 0)), prev);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("encoded=90f/3s", 0), 0u);
}

TEST(CandidateFilter, OnlyTailnetAddressesWhenRestricted) {
  struct Case {
    const char* candidate;
    bool restricted;
    bool sent;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 100.101.102.103 51000 typ host", true, true},
      {"candidate:1 1 UDP 2015363327 192.168.1.20 51000 typ host", true, false},
      {"candidate:1 1 UDP 2015363327 192.168.1.20 51000 typ host", false, true},
      {"candidate:2 1 TCP 1015021823 198.18.0.1 9 typ host tcptype active", true, false},
      {"candidate:3 1 UDP 2015363327 fd7a:115c:a1e0::1 51000 typ host", true, true},
      {"candidate:3 1 UDP 2015363327 fe80::1 51000 typ host", true, false},
      {"candidate:4  1   UDP 2015363327   100.64.0.1 5000 typ host", true, true},   // runs of spaces
      {"candidate:4  1   UDP 2015363327   10.0.0.1 5000 typ host", true, false},
      {"candidate:5 1 UDP 2015363327", true, true},                                // too short to judge
      {"", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerSession::allowsCandidate(c.candidate, c.restricted), c.sent)
        << c.candidate << (c.restricted ? " (restricted)" : "");
  }
}

TEST(CodecOrder, H264ThenAv1ThenVp9ThenTheRestStably) {
  auto codec = [](std::string name, std::string tag) {
    rtc::RtpCodecCapability c;
    c.name = std::move(name);
    c.parameters["tag"] = std::move(tag);
    return c;
  };
  std::vector<rtc::RtpCodecCapability> codecs = {
      codec("VP8", "a"), codec("vp9", "b"), codec("rtx", "c"), codec("H264", "d"), codec("Av1", "e"),
      codec("h264", "f"), codec("red", "g"), codec("VP9", "h"),
  };
  std::vector<std::string> order;
  for (const auto& c : PeerSession::codecOrder(codecs)) order.push_back(c.parameters.at("tag"));
  EXPECT_EQ(order, (std::vector<std::string>{"d", "f", "e", "b", "h", "a", "c", "g"}));
  EXPECT_TRUE(PeerSession::codecOrder({}).empty());
}

TEST(EstimatorBounds, FollowTheBitrateCapAndReachSlowLinks) {
  struct Case {
    int64_t max;
    PeerSession::EstimatorBounds bounds;
  };
  const Case cases[] = {
      {100'000, {100'000, 100'000, 100'000}},
      {1'000'000, {150'000, 1'000'000, 1'000'000}},
      {2'000'000, {150'000, 2'000'000, 2'000'000}},
      {10'000'000, {150'000, 10'000'000, 10'000'000}},
      {20'000'000, {150'000, 15'000'000, 20'000'000}},
      {100'000'000, {150'000, 15'000'000, 100'000'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerSession::estimatorBounds(c.max), c.bounds) << c.max;
}

TEST(SessionSettings, ConfigurationAndChannels) {
  auto config = PeerSession::configuration();
  EXPECT_TRUE(config.iceServers.empty());
  EXPECT_EQ(config.bundlePolicy, rtc::BundlePolicy::MaxBundle);
  EXPECT_EQ(config.rtcpMuxPolicy, rtc::RtcpMuxPolicy::Require);
  EXPECT_EQ(config.continualGatheringPolicy, rtc::ContinualGatheringPolicy::GatherOnce);
  auto init = PeerSession::channelInit();
  EXPECT_TRUE(init.ordered);
  EXPECT_FALSE(init.maxRetransmits || init.maxPacketLifeTime || init.id);
  EXPECT_FALSE(init.negotiated);
}

}  // namespace
}  // namespace td
