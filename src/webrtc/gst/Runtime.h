#pragma once
// Process-wide settings of the WebRTC layer, read by the peer connections.
#include <optional>
#include <utility>

namespace td::rtc {

// (min, max) playout delay in ms when "WebRTC-ForcePlayoutDelay" is installed, else nothing.
std::optional<std::pair<int, int>> forcedPlayoutDelay();

}  // namespace td::rtc
