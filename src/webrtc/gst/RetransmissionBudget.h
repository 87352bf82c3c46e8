#pragma once
// Keeps the retransmissions of one video stream within a share of its bandwidth estimate. On a
// link that is already full every lost packet is asked for again, and every answer adds to the
// overload: without a limit the answers crowd out the video itself. A token bucket filled at
// kShare of the estimate, holding at most kBurstMs of it (or one packet), decides which requests are answered;
// the rest are dropped, and the viewer asks for a key frame once it can no longer repair the
// picture. What was spent in the last second is taken off the video's own target.
//
// Threading: not thread-safe; the owner guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace td::rtc {

class RetransmissionBudget {
 public:
  static constexpr double kShare = 0.2;
  static constexpr int64_t kBurstMs = 250;
  static constexpr int64_t kWindowMs = 1000;

  // True when a packet of `bytes` may be sent again at nowMs with the estimate at estimateBps;
  // the packet is then charged to the budget.
  bool take(size_t bytes, int64_t nowMs, int64_t estimateBps);
  // Bits per second granted over the last kWindowMs.
  int64_t spentBps(int64_t nowMs) const;

  int64_t granted() const { return granted_; }
  int64_t denied() const { return denied_; }

 private:
  double bits_ = -1;  // tokens; negative until the first request fills the bucket
  int64_t lastMs_ = 0;
  std::deque<std::pair<int64_t, size_t>> spent_;  // (ms, bytes) granted within the window
  int64_t granted_ = 0;
  int64_t denied_ = 0;
};

}  // namespace td::rtc
