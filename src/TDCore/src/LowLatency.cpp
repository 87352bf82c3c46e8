/*
 * Hands WebRTC two field trials that ask for zero playout delay and faster pacing.
 */
#include "TDCore/LowLatency.h"

#include "webrtc/api/PeerConnection.h"

namespace td::LowLatency {

void configure() {
  rtc::setFieldTrials({
      {"WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"},
      {"WebRTC-Video-Pacing", "factor:5.0,max_delay:50ms"},
  });
}

}  // namespace td::LowLatency
