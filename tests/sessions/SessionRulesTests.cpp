// The peer session's rules: stats notice, candidate filter, codec order, estimator bounds.
#include <gtest/gtest.h>

#include <limits>

#include "Session/PeerSession.h"

namespace td {
namespace {

using rtc::StatsEntry;
using rtc::StatsReport;
using rtc::StatsValue;
using Values = std::map<std::string, StatsValue>;

// Builds the report of a sending session. The inbound audio entry is a decoy: its 999 frames would
// show in the line if entries were not chosen by type and kind.
StatsReport report(Values out, std::optional<Values> pair = std::nullopt) {
  StatsReport r;
  // emplace leaves an existing "kind" alone, so a caller may pass its own.
  out.emplace("kind", std::string("video"));
  r["OT01V1"] = StatsEntry{"OT01V1", "outbound-rtp", 0, std::move(out)};
  r["IT01A1"] = StatsEntry{"IT01A1", "inbound-rtp", 0, {{"kind", std::string("audio")}, {"framesEncoded", 999.0}}};
  if (pair) r["CP1"] = StatsEntry{"CP1", "candidate-pair", 0, std::move(*pair)};
  return r;
}

// The frame count fills both framesEncoded and framesSent. Times are doubles and counts are
// int64_t, so the statistics code has to read both kinds of number.
Values counters(double encodeTime, double frames, double sendDelay, double packets, double bytes,
                double huge = 0, double keys = 0) {
  return {{"totalEncodeTime", encodeTime}, {"framesEncoded", int64_t(frames)}, {"totalPacketSendDelay", sendDelay},
          {"packetsSent", int64_t(packets)}, {"framesSent", int64_t(frames)}, {"hugeFramesSent", int64_t(huge)},
          {"keyFramesEncoded", int64_t(keys)}, {"bytesSent", int64_t(bytes)}};
}

// Assigns, so it replaces a counter that is already there as well as adding new ones.
Values with(Values v, std::initializer_list<std::pair<const std::string, StatsValue>> extra) {
  for (auto& [k, x] : extra) v[k] = x;
  return v;
}

// The line of the notice that follows the previous sample, if any.
std::optional<std::string> statsLine(const StatsReport& r, std::optional<SenderStats::Sample>& prev) {
  // statsTick also updates prev, so consecutive calls with the same variable form a series of
  // ticks.
  auto stats = PeerSession::statsTick(r, prev);
  return stats ? std::optional<std::string>(stats->text()) : std::nullopt;
}

TEST(StatsLine, FirstReportPrimesAndSecondProducesTheLine) {
  std::optional<SenderStats::Sample> prev;
  // The line is made of differences, and the first report has nothing to subtract from. It yields
  // no line but fills the sample.
  EXPECT_EQ(statsLine(report(counters(0.5, 100, 0.2, 500, 1'000'000)), prev), std::nullopt);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->framesEncoded, 100u);
  EXPECT_EQ(prev->bytesSent, 1'000'000u);

  // Against the first report, 180 more frames took 0.756 s to encode, which is 4.2 ms each.
  // 3,750,000 more bytes in 3 s are 10.0 Mbps. No packets were added, so the pacer delay has
  // nothing to divide by and shows as "-".
  auto second = with(counters(1.256, 280, 0.2, 500, 4'750'000, 1, 2),
                     {{"targetBitrate", 12'000'000.0}, {"qualityLimitationReason", std::string("none")},
                      {"frameWidth", int64_t(2560)}, {"frameHeight", int64_t(1440)},
                      {"encoderImplementation", std::string("x264")}});
  Values pair{{"nominated", true}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", 31'400'000.0}};
  auto line = statsLine(report(second, pair), prev);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "encoded=180f/3s encode=4.2ms pacer=-ms target=12.0Mbps sent=10.0Mbps available=31.4Mbps "
            "limited=none 2560x1440 huge=1 key=2 [x264]");
  EXPECT_EQ(prev->framesEncoded, 280u);
}

TEST(StatsLine, MissingValuesShowAsPlaceholders) {
  struct Case {
    const char* name;
    std::optional<Values> pair;
    const char* expected;
  };
  // The estimate appears only for a pair that is nominated, has succeeded and carries the value.
  // In the last case it is an integer, and 5,049,999 is shown as 5.0 because it lies just under
  // the rounding point of 5.05.
  const Case cases[] = {
      {"no pair", std::nullopt,
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- -x- huge=0 key=0 [?]"},
      {"pair not nominated", Values{{"nominated", false}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", 5e6}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- -x- huge=0 key=0 [?]"},
      {"pair in progress", Values{{"nominated", true}, {"state", std::string("in-progress")}, {"availableOutgoingBitrate", 5e6}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- -x- huge=0 key=0 [?]"},
      {"active pair without estimate", Values{{"nominated", true}, {"state", std::string("succeeded")}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=-Mbps limited=- -x- huge=0 key=0 [?]"},
      {"active pair", Values{{"nominated", true}, {"state", std::string("succeeded")}, {"availableOutgoingBitrate", int64_t(5'049'999)}},
       "encoded=0f/3s encode=-ms pacer=-ms target=0.0Mbps sent=0.0Mbps available=5.0Mbps limited=- -x- huge=0 key=0 [?]"},
  };
  for (const auto& c : cases) {
    std::optional<SenderStats::Sample> prev;
    // Counters missing altogether count as 0, as do texts where numbers belong.
    Values empty{{"framesEncoded", std::string("many")}};
    // The first call primes and the second sees identical counters, so every difference in the
    // line is zero.
    statsLine(report(empty, c.pair), prev);
    auto line = statsLine(report(empty, c.pair), prev);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.expected) << c.name;
  }
}

// The huge and key frame counts stay at 3 and 1 in both reports, so their differences come out as
// 0 and not as the totals.
TEST(StatsLine, PacerAndIntervalDifferences) {
  std::optional<SenderStats::Sample> prev;
  statsLine(report(counters(1.0, 10, 0.010, 100, 0, 3, 1)), prev);
  auto line = statsLine(report(counters(1.0, 10, 0.040, 130, 375, 3, 1)), prev);
  ASSERT_TRUE(line);
  // No new frames: encode time unknown. 30 packets took 30 ms more: 1.0 ms each. 375 bytes in 3 s.
  EXPECT_EQ(line->substr(0, line->find(" target")), "encoded=0f/3s encode=-ms pacer=1.0ms");
  // 375 bytes in 3 s are 1000 bits per second, which rounds to 0.0 Mbps.
  EXPECT_NE(line->find(" sent=0.0Mbps"), std::string::npos);
  EXPECT_NE(line->find(" huge=0 key=0 "), std::string::npos);
}

// The audio entry is outbound and even carries framesEncoded, so the kind has to be checked
// besides the type.
TEST(StatsLine, ReportWithoutOutboundVideoKeepsThePreviousSample) {
  std::optional<SenderStats::Sample> prev;
  StatsReport audioOnly;
  audioOnly["OT01A1"] = StatsEntry{"OT01A1", "outbound-rtp", 0, {{"kind", std::string("audio")}, {"framesEncoded", 5.0}}};
  EXPECT_EQ(statsLine(audioOnly, prev), std::nullopt);
  EXPECT_FALSE(prev);
  statsLine(report(counters(0, 30, 0, 0, 0)), prev);
  EXPECT_EQ(statsLine(audioOnly, prev), std::nullopt);
  // The audio-only report neither cleared nor replaced the sample of 30 frames, so the next video
  // report is measured against it: 120 - 30 = 90.
  EXPECT_EQ(prev->framesEncoded, 30u);
  auto line = statsLine(report(counters(0, 120, 0, 0, 0)), prev);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("encoded=90f/3s", 0), 0u);
}

// Counters start again from zero with a new encoder group or a statistics reset; figures from the
// stats of a viewer that found them lower than before must never come out negative.
TEST(StatsLine, NothingNegativeAcrossACounterRestart) {
  struct Case {
    const char* name;
    Values before, after;
    const char* expected;  // the line up to " target="
    const char* sent;      // its "sent=" figure
  };
  // A counter below its earlier value is taken as counted from zero. In the first case 0.3 s over
  // 30 frames is 10.0 ms, 0.03 s over 300 packets is 0.1 ms, and 375,000 bytes in 3 s are 1.0
  // Mbps. Each counter is judged by itself: in the second case the frames restart, while the pacer
  // still uses differences, 0.3 s over 300 packets, giving 1.0 ms.
  const Case cases[] = {
      {"every counter restarted", counters(40.0, 2000, 9.0, 90000, 50'000'000, 4, 20), counters(0.3, 30, 0.03, 300, 375'000, 0, 1),
       "encoded=30f/3s encode=10.0ms pacer=0.1ms", " sent=1.0Mbps "},
      {"only the frame counters restarted", counters(40.0, 2000, 9.0, 900, 1'000'000), counters(0.2, 20, 9.3, 1200, 1'375'000),
       "encoded=20f/3s encode=10.0ms pacer=1.0ms", " sent=1.0Mbps "},
      {"only the bytes restarted", counters(1.0, 10, 0.01, 100, 9'000'000), counters(1.0, 10, 0.01, 100, 0),
       "encoded=0f/3s encode=-ms pacer=-ms", " sent=0.0Mbps "},
      {"negative and endless values", counters(1.0, 10, 0.01, 100, 1000),
       with(counters(-5.0, -10, -1.0, -100, -1000), {{"totalEncodeTime", std::numeric_limits<double>::infinity()}}),
       "encoded=0f/3s encode=-ms pacer=-ms", " sent=0.0Mbps "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SenderStats::Sample> prev;
    statsLine(report(c.before), prev);
    auto line = statsLine(report(c.after), prev);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(0, line->find(" target=")), c.expected) << *line;
    EXPECT_NE(line->find(c.sent), std::string::npos) << *line;
    // Looks for a minus sign followed by a digit, since "=-ms" and "=-Mbps" are the placeholders
    // for unknown values.
    for (const char* negative : {"=-0", "=-1", "=-2", "=-3", "=-4", "=-5", "=-6", "=-7", "=-8", "=-9"})
      EXPECT_EQ(line->find(negative), std::string::npos) << *line;
  }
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

// Names are compared without regard to case, and codecs of one rank keep their incoming order.
// H264 and h264 give d, f; then come e for AV1, b and h for VP9, and the rest as they stood: a, c,
// g.
TEST(CodecOrder, H264ThenAv1ThenVp9ThenTheRestStably) {
  // The tag travels with each entry, so entries whose names differ only in case can still be told
  // apart after sorting.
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

// The third value is the cap itself, the second is the cap but at most 15 Mbit/s, and the first is
// 150 kbit/s or the cap if that is lower. So 20,000,000 gives 150,000, 15,000,000 and 20,000,000,
// while 100,000 gives the same number three times, and the values never fall from left to right.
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
  // Without ICE servers there is no STUN or TURN, so the host offers just the addresses of its own
  // interfaces.
  EXPECT_TRUE(config.iceServers.empty());
  // Bundling together with required RTCP multiplexing puts video, its reports and the data
  // channels on one transport, so a single working candidate pair carries the whole session.
  EXPECT_EQ(config.bundlePolicy, rtc::BundlePolicy::MaxBundle);
  EXPECT_EQ(config.rtcpMuxPolicy, rtc::RtcpMuxPolicy::Require);
  EXPECT_EQ(config.continualGatheringPolicy, rtc::ContinualGatheringPolicy::GatherOnce);
  auto init = PeerSession::channelInit();
  // Ordered, with neither a retransmission limit nor a lifetime, means reliable delivery: a key
  // release can't be lost or overtake its press.
  EXPECT_TRUE(init.ordered);
  EXPECT_FALSE(init.maxRetransmits || init.maxPacketLifeTime || init.id);
  // Not negotiated in advance, so the viewer learns of each channel in-band instead of having to
  // create a matching one with an agreed id.
  EXPECT_FALSE(init.negotiated);
}

}  // namespace
}  // namespace td
