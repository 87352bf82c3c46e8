#pragma once
// Low-latency tuning of the WebRTC layer.

namespace td::LowLatency {

// Installs the field trials "WebRTC-ForcePlayoutDelay" = "min_ms:0,max_ms:0" and
// "WebRTC-Video-Pacing" = "factor:5.0,max_delay:50ms". Call once, before the peer connection
// factory is created.
void configure();

}  // namespace td::LowLatency
