#pragma once
// The playout-delay RTP header extension (http://www.webrtc.org/experiments/rtp-hdrext/playout-delay)
// as a GstRTPHeaderExtension: every packet carries the minimum and maximum playout delay the
// receiver should use (12 bits each, in units of 10 ms). Added to a payloader with "add-extension".
//
// Threading: the element is configured before it is added; the payloader calls it on its
// streaming thread.
#include <gst/rtp/gstrtphdrext.h>

namespace td::rtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Registers the element type "tdrtphdrextplayoutdelay" so that it can also be found by its URI.
void registerPlayoutDelayExtension();
// A new extension (floating reference) writing the given delays, clamped to 0..40950 ms.
GstRTPHeaderExtension* makePlayoutDelayExtension(int minMs, int maxMs);

}  // namespace td::rtc
