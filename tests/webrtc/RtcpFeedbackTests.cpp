/*
 * Builds RTCP packets in memory with GStreamer's own writer and hands them to parseRtcpFeedback,
 * checking the loss and bandwidth it reads for one stream. makeRtcp turns each table row into a
 * compound packet, and the row also says which results must be present and which absent. A second
 * test feeds it bytes that are not RTCP, and a null buffer.
 */
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <cstring>

#include "webrtc/gst/RtcpFeedback.h"

namespace td::rtc {
namespace {

constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kOther = 0x55667788;

struct Report {
  uint32_t ssrc;
  // Loss in 1/256 steps, as a report block carries it: 64 is read back as 0.25.
  uint8_t fraction;
};

// A compound RTCP packet: an RR with the given report blocks, optionally followed by a REMB.
GstBuffer* makeRtcp(std::vector<Report> reports, std::optional<std::pair<unsigned, unsigned>> remb) {
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, 1);
  for (auto& r : reports) gst_rtcp_packet_add_rb(&packet, r.ssrc, r.fraction, 0, 0, 0, 0, 0);
  if (remb) {
    auto [mantissa, exponent] = *remb;
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, 1);
    gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
    // Counted in 32-bit words: "REMB", then the count, exponent and mantissa, then one SSRC.
    gst_rtcp_packet_fb_set_fci_length(&packet, 3);
    guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
    std::memcpy(fci, "REMB", 4);
    fci[4] = 1;
    // Six bits of exponent, then the top two of the 18 mantissa bits. For 78125 and 6 the bytes
    // are 0x19, 0x31, 0x2D, and 78125 << 6 is 5,000,000 bit/s.
    fci[5] = guint8((exponent << 2) | ((mantissa >> 16) & 0x3));
    fci[6] = guint8(mantissa >> 8);
    fci[7] = guint8(mantissa);
    GST_WRITE_UINT32_BE(fci + 8, kOurs);
  }
  // Unmapping also trims the buffer from 1400 bytes to what was written, so it must come before
  // the parse.
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

TEST(RtcpFeedback, ReadsLossForTheStreamAndRemb) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::optional<std::pair<unsigned, unsigned>> remb;
    std::optional<double> loss;
    std::optional<int64_t> bps;
  } cases[] = {
      {"our report", {{kOurs, 64}}, std::nullopt, 0.25, std::nullopt},
      {"another stream's report", {{kOther, 128}}, std::nullopt, std::nullopt, std::nullopt},
      {"two blocks", {{kOther, 128}, {kOurs, 0}}, std::nullopt, 0.0, std::nullopt},
      {"remb 5 Mbps", {}, std::make_pair(78125u, 6u), std::nullopt, 5'000'000},
      {"report and remb", {{kOurs, 26}}, std::make_pair(150000u, 2u), 26.0 / 256, 600'000},
  };
  for (auto& c : cases) {
    GstBuffer* buffer = makeRtcp(c.reports, c.remb);
    RtcpFeedback f = parseRtcpFeedback(buffer, kOurs);
    gst_buffer_unref(buffer);
    EXPECT_EQ(f.fractionLost.has_value(), c.loss.has_value()) << c.name;
    if (f.fractionLost && c.loss) EXPECT_DOUBLE_EQ(*f.fractionLost, *c.loss) << c.name;
    EXPECT_EQ(f.rembBps, c.bps) << c.name;
  }
}

TEST(RtcpFeedback, IgnoresWhatIsNotRtcp) {
  gst_init(nullptr, nullptr);
  // The top two bits of the first byte are the RTCP version: here 0, where 2 is required.
  const guint8 junk[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  GstBuffer* buffer = gst_buffer_new_memdup(junk, sizeof(junk));
  RtcpFeedback f = parseRtcpFeedback(buffer, kOurs);
  gst_buffer_unref(buffer);
  EXPECT_FALSE(f.fractionLost);
  EXPECT_FALSE(f.rembBps);
  EXPECT_FALSE(parseRtcpFeedback(nullptr, kOurs).rembBps);
}

}  // namespace
}  // namespace td::rtc
