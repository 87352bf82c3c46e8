#include "webrtc/gst/RetransmissionBudget.h"

#include <algorithm>

namespace td::rtc {

bool RetransmissionBudget::take(size_t bytes, int64_t nowMs, int64_t estimateBps) {
  const double rate = kShare * double(std::max<int64_t>(estimateBps, 0));  // bits per second
  // At least one packet fits, so that even the slowest link gets some repairs.
  const double capacity = std::max(rate * double(kBurstMs) / 1000.0, double(bytes) * 8);
  if (bits_ < 0) {
    bits_ = capacity;
  } else if (nowMs > lastMs_) {
    bits_ = std::min(capacity, bits_ + rate * double(nowMs - lastMs_) / 1000.0);
  }
  // A lower estimate also shrinks what was saved up under a higher one.
  bits_ = std::min(bits_, capacity);
  lastMs_ = std::max(lastMs_, nowMs);
  while (!spent_.empty() && nowMs - spent_.front().first >= kWindowMs) spent_.pop_front();
  const double cost = double(bytes) * 8;
  if (cost > bits_) {
    denied_++;
    return false;
  }
  bits_ -= cost;
  spent_.emplace_back(nowMs, bytes);
  granted_++;
  return true;
}

int64_t RetransmissionBudget::spentBps(int64_t nowMs) const {
  size_t bytes = 0;
  for (const auto& [ms, n] : spent_)
    if (nowMs - ms < kWindowMs) bytes += n;
  return int64_t(bytes) * 8 * 1000 / kWindowMs;
}

}  // namespace td::rtc
