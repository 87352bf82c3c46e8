#pragma once
// The host's side of one data channel toward a viewer, with a send budget: the bytes the channel
// may hold queued and not yet taken by the transport. A viewer that stops reading can make the
// host hold no more than that (plus the newest waiting message of each slot).
// - What supersedes what came before (a cursor shape, the cursor position, a clipboard copy) goes
//   through sendLatest: while the channel is over budget the group waits, replacing the one of
//   its slot that waited before, and goes when the channel has drained below a quarter of the
//   budget (its buffered-amount-low signal).
// - What cannot be replaced goes through send, which refuses while the channel is over budget; the
//   session then ends.
//
// Threading: main queue only; the channel's drain signal must be passed to drained() there.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/PeerConnection.h"

namespace td {

class BoundedChannel {
 public:
  // Sets the channel's low-water mark to a quarter of budget.
  BoundedChannel(std::shared_ptr<rtc::DataChannel> channel, uint64_t budget);

  // Sends a message that must arrive; false (and nothing sent) when the channel is over budget.
  // A channel that is not open drops it, as the channel does.
  bool send(const std::string& message);
  // Sends a group of messages that replaces any earlier group of the same slot still waiting;
  // while the channel is over budget the group waits. Slots go in ascending order when drained.
  void sendLatest(int slot, std::vector<std::string> messages);
  // The channel drained: the waiting groups go while there is room.
  void drained();

  bool overBudget() const;
  // Bytes waiting for the channel to drain.
  size_t waitingBytes() const;
  const std::shared_ptr<rtc::DataChannel>& channel() const { return channel_; }

 private:
  void sendGroup(const std::vector<std::string>& messages);

  const std::shared_ptr<rtc::DataChannel> channel_;
  const uint64_t budget_;
  std::map<int, std::vector<std::string>> waiting_;
};

}  // namespace td
