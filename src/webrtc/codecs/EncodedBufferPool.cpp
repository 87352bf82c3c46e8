/*
 * Lends out byte vectors through shared pointers whose deleter puts each one back on the free
 * list, or deletes it when the list is full or the pool is gone. The mutex is held only around the
 * list, not while memory is allocated or freed.
 */
#include "webrtc/codecs/EncodedBufferPool.h"

namespace td::rtc {

std::shared_ptr<EncodedBufferPool> EncodedBufferPool::create(size_t maxFree) {
  return std::shared_ptr<EncodedBufferPool>(new EncodedBufferPool(maxFree));
}

EncodedBufferPool::~EncodedBufferPool() {
  for (auto* b : free_) delete b;
}

std::shared_ptr<std::vector<uint8_t>> EncodedBufferPool::acquire() {
  std::vector<uint8_t>* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      buffer = free_.back();
      free_.pop_back();
    }
  }
  if (!buffer) buffer = new std::vector<uint8_t>();
  buffer->clear();
  // A weak pointer lets the pool die while buffers are out; a shared one would keep it alive
  // through them.
  std::weak_ptr<EncodedBufferPool> pool = weak_from_this();
  return std::shared_ptr<std::vector<uint8_t>>(buffer, [pool](std::vector<uint8_t>* b) {
    if (auto p = pool.lock())
      p->recycle(b);
    else
      delete b;
  });
}

size_t EncodedBufferPool::freeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

void EncodedBufferPool::recycle(std::vector<uint8_t>* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < maxFree_) {
      free_.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

}  // namespace td::rtc
