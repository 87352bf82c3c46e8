#pragma once
// Monotonic time that does not count system sleep (CLOCK_MONOTONIC on Linux).
#include <cstdint>
#include <ctime>

namespace td {

inline int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonicMs() { return monotonicNs() / 1000000; }

}  // namespace td
