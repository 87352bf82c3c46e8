/*
 * Walks the packets of a compound RTCP buffer and collects loss and bandwidth figures. A field
 * stays empty when no packet supplies it, and a later packet overrides an earlier one.
 */
#include "webrtc/gst/RtcpFeedback.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstring>

namespace td::rtc {

RtcpFeedback parseRtcpFeedback(GstBuffer* buffer, uint32_t ssrc) {
  RtcpFeedback out;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  // Reduced validation also admits feedback sent without a leading report. An unreadable buffer
  // gives an empty result.
  if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return out;
  GstRTCPPacket packet;
  for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more; more = gst_rtcp_packet_move_to_next(&packet)) {
    GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) {
      for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
        guint32 source = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
        guint8 fraction = 0;
        gint32 lost = 0;
        gst_rtcp_packet_get_rb(&packet, i, &source, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
        // The fraction is 8-bit fixed point: 64 means 0.25.
        if (source == ssrc) out.fractionLost = double(fraction) / 256.0;
      }
    } else if (type == GST_RTCP_TYPE_PSFB && gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_PSFB_TYPE_AFB) {
      // REMB: "REMB", number of SSRCs, 6-bit exponent and 18-bit mantissa, then the SSRCs.
      guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
      guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
      // Lengths count 32-bit words, so two words cover the eight bytes read here.
      if (fci && words >= 2 && std::memcmp(fci, "REMB", 4) == 0) {
        unsigned exponent = fci[5] >> 2;
        uint64_t mantissa = (uint64_t(fci[5] & 0x3) << 16) | (uint64_t(fci[6]) << 8) | fci[7];
        // An 18-bit mantissa shifted by up to 44 fills 62 bits and still fits int64_t. Mantissa
        // 125000 with exponent 3 gives 1000000.
        if (exponent <= 44) out.rembBps = int64_t(mantissa << exponent);
      }
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return out;
}

}  // namespace td::rtc
