/*
 * Limits what is queued toward one viewer by checking the channel's buffered amount before
 * sending. send() refuses when over budget, while sendLatest() parks its group in waiting_ until
 * drained() finds room.
 */
#include "Session/BoundedChannel.h"

namespace td {

BoundedChannel::BoundedChannel(std::shared_ptr<rtc::DataChannel> channel, uint64_t budget)
    : channel_(std::move(channel)), budget_(budget) {
  channel_->setBufferedAmountLowThreshold(budget_ / 4);
}

// Exactly the budget already counts as over. The check comes before a send, so the last message or
// group may overshoot.
bool BoundedChannel::overBudget() const { return channel_->bufferedAmount() >= budget_; }

bool BoundedChannel::send(const std::string& message) {
  if (overBudget()) return false;
  channel_->send(message, false);
  return true;
}

void BoundedChannel::sendGroup(const std::vector<std::string>& messages) {
  for (const auto& message : messages) channel_->send(message, false);
}

void BoundedChannel::sendLatest(int slot, std::vector<std::string> messages) {
  // A group queued earlier is superseded either way; the other slots' waiting groups go first.
  waiting_.erase(slot);
  drained();
  if (overBudget()) {
    waiting_[slot] = std::move(messages);
    return;
  }
  sendGroup(messages);
}

void BoundedChannel::drained() {
  while (!waiting_.empty() && !overBudget()) {
    auto first = waiting_.begin();
    std::vector<std::string> messages = std::move(first->second);
    waiting_.erase(first);
    // A group goes out whole; the budget is checked again only before the next slot.
    sendGroup(messages);
  }
}

size_t BoundedChannel::waitingBytes() const {
  size_t bytes = 0;
  for (const auto& [slot, messages] : waiting_)
    for (const auto& message : messages) bytes += message.size();
  return bytes;
}

}  // namespace td
