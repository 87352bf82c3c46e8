/*
 * Sorts the send streams of one source into encoder groups by key and hands each picture to the
 * groups. New placements, moves and departures go through detachLocked(), which gives back a group
 * that lost its last member, so that the caller can stop it after releasing mutex_. place() calls
 * into the stream while holding mutex_, so the lock order is this mutex first, then the stream's
 * own.
 */
#include "webrtc/gst/SharedEncoders.h"

#include "webrtc/gst/VideoSendStream.h"

namespace td::rtc {

namespace {
// How often the pictures' thread looks whether a stream's tier changed (RTCP feedback and sender
// changes look at once).
constexpr auto kRecheckEvery = std::chrono::milliseconds(250);
}  // namespace

SharedEncoders::~SharedEncoders() {
  std::map<EncoderGroupKey, std::shared_ptr<EncoderGroup>> groups;
  {
    std::lock_guard lock(mutex_);
    groups.swap(groups_);
    placed_.clear();
  }
  for (auto& [key, group] : groups) group->stop();
}

void SharedEncoders::pushFrame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  std::vector<std::shared_ptr<EncoderGroup>> groups;
  bool recheckDue = false;
  {
    std::lock_guard lock(mutex_);
    latest_ = frame;
    groups.reserve(groups_.size());
    // The copied pointers keep a group alive if its last member leaves while deliver() runs
    // outside the lock.
    for (auto& [key, group] : groups_) groups.push_back(group);
    const auto now = std::chrono::steady_clock::now();
    if (!placed_.empty() && now >= nextRecheck_) {
      // Moved on under the lock, so that of several threads pushing pictures only one does the
      // recheck that is due.
      nextRecheck_ = now + kRecheckEvery;
      recheckDue = true;
    }
  }
  for (auto& group : groups) group->deliver(frame);
  if (recheckDue) recheck();
}

// Works on a copy of the streams because place() locks mutex_ itself and changes placed_. Streams
// that no longer exist are skipped.
void SharedEncoders::recheck() {
  std::vector<std::shared_ptr<VideoSendStream>> streams;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, entry] : placed_)
      if (auto s = entry.first.lock()) streams.push_back(std::move(s));
  }
  for (auto& s : streams) place(s);
}

// The caller holds mutex_. Returns the group only when this stream was its last member; it is then
// already out of groups_, and the caller must stop it once the lock is released. Null means that
// there is nothing to stop.
std::shared_ptr<EncoderGroup> SharedEncoders::detachLocked(const VideoSendStream* stream) {
  auto it = placed_.find(stream);
  if (it == placed_.end()) return nullptr;
  auto group = groups_.find(it->second.second);
  placed_.erase(it);
  if (group == groups_.end()) return nullptr;
  if (!group->second->remove(stream)) return nullptr;
  auto empty = group->second;
  groups_.erase(group);
  return empty;
}

void SharedEncoders::place(const std::shared_ptr<VideoSendStream>& stream) {
  std::shared_ptr<EncoderGroup> emptied;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that a stream that left is not put back by a placement under way.
    // A stream that takes no frames for now (not connected) keeps its place until it leaves.
    std::optional<EncoderGroupKey> key = stream->groupKey();
    if (!key) return;
    auto it = placed_.find(stream.get());
    if (it != placed_.end() && it->second.second == *key) return;
    emptied = detachLocked(stream.get());
    // A new key gives a null entry here, filled at once from this stream's factory and codec. Ids
    // start at 1, which leaves 0 to mean no group.
    auto& group = groups_[*key];
    if (!group) group = std::make_shared<EncoderGroup>(nextId_++, *key, stream->encoderFactory(), stream->codec());
    // Frames of the group it was in, still on their way, are not for it any more.
    stream->joinedGroup(group->id());
    group->add(stream, latest_);
    placed_[stream.get()] = {stream, *key};
  }
  if (emptied) emptied->stop();
}

void SharedEncoders::leave(const VideoSendStream* stream) {
  std::shared_ptr<EncoderGroup> emptied;
  {
    std::lock_guard lock(mutex_);
    emptied = detachLocked(stream);
  }
  if (emptied) emptied->stop();
}

void SharedEncoders::requestKeyFrame(const VideoSendStream* stream) {
  std::shared_ptr<EncoderGroup> group;
  {
    std::lock_guard lock(mutex_);
    auto it = placed_.find(stream);
    if (it == placed_.end()) return;
    auto g = groups_.find(it->second.second);
    if (g != groups_.end()) group = g->second;
  }
  // Called outside the lock; the copied pointer keeps the group alive meanwhile.
  if (group) group->requestKeyFrame(stream);
}

std::pair<uint64_t, size_t> SharedEncoders::groupOf(const VideoSendStream* stream) const {
  std::lock_guard lock(mutex_);
  auto it = placed_.find(stream);
  if (it == placed_.end()) return {0, 0};
  auto g = groups_.find(it->second.second);
  if (g == groups_.end()) return {0, 0};
  return {g->second->id(), g->second->size()};
}

size_t SharedEncoders::groupCount() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

int64_t SharedEncoders::encodeCalls(const VideoSendStream* stream) const {
  std::shared_ptr<EncoderGroup> group;
  {
    std::lock_guard lock(mutex_);
    auto it = placed_.find(stream);
    if (it == placed_.end()) return 0;
    auto g = groups_.find(it->second.second);
    if (g != groups_.end()) group = g->second;
  }
  return group ? group->encodeCalls() : 0;
}

}  // namespace td::rtc
