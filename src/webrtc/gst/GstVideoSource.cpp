#include "webrtc/gst/GstVideoSource.h"

#include <algorithm>

namespace td::rtc {

void GstVideoSource::pushFrame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  std::vector<std::shared_ptr<FrameSink>> live;
  {
    std::lock_guard lock(mutex_);
    live.reserve(sinks_.size());
    for (auto& weak : sinks_) {
      if (auto sink = weak.lock()) live.push_back(std::move(sink));
    }
  }
  for (auto& sink : live) sink->deliver(frame);
}

void GstVideoSource::addSink(const std::shared_ptr<FrameSink>& sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [](const std::weak_ptr<FrameSink>& w) { return w.expired(); });
  sinks_.push_back(sink);
}

void GstVideoSource::removeSink(const FrameSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const std::weak_ptr<FrameSink>& w) {
    auto s = w.lock();
    return !s || s.get() == sink;
  });
}

size_t GstVideoSource::sinkCount() const {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(sinks_.begin(), sinks_.end(), [](auto& w) { return !w.expired(); }));
}

}  // namespace td::rtc
