#pragma once
// What the viewer's RTCP says about one sent stream: its REMB figure and its receiver report's
// fraction lost.
#include <gst/gst.h>

#include <cstdint>
#include <optional>

namespace td::rtc {

struct RtcpFeedback {
  std::optional<int64_t> rembBps;       // receiver estimated maximum bitrate, bits per second
  std::optional<double> fractionLost;  // 0..1, from the report block about ssrc
};

// Reads a (compound) RTCP packet; ssrc is the sender's stream.
RtcpFeedback parseRtcpFeedback(GstBuffer* buffer, uint32_t ssrc);

}  // namespace td::rtc
