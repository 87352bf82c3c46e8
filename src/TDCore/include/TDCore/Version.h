#pragma once
// Version constants compiled into TDCore, identical in the host and the agent.
#include <cstdint>

namespace td::TDVersion {
inline constexpr const char* marketing = "0.6";
inline constexpr int64_t build = 6;
}  // namespace td::TDVersion
