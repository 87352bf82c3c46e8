/*
 * Hands out picture buffers and takes them back for reuse. acquire() prefers a free buffer and
 * otherwise allocates one as layoutFor lays it out; the returned pointer's deleter gives it to
 * recycle() while the pool lives. Threads share the free list under mutex_.
 */
#include "webrtc/api/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace td::rtc {

namespace {
constexpr size_t kAlign = 64;
// Relies on kAlign being a power of two: 65 becomes 128, 64 stays 64.
size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

struct Layout {
  int strides[3] = {0, 0, 0};
  size_t offsets[3] = {0, 0, 0};
  size_t total = 0;
};

Layout layoutFor(PixelFormat format, int width, int height) {
  Layout l;
  if (format == PixelFormat::BGRA) {
    l.strides[0] = int(alignUp(size_t(width) * 4));
    l.total = alignUp(size_t(l.strides[0]) * size_t(height));
  } else {
    // Odd sizes round up so the last column and row keep their chroma: 1366x767 gives 683x384,
    // with strides 1408 and 704.
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    l.strides[0] = int(alignUp(size_t(width)));
    l.strides[1] = l.strides[2] = int(alignUp(size_t(cw)));
    l.offsets[0] = 0;
    l.offsets[1] = alignUp(size_t(l.strides[0]) * size_t(height));
    l.offsets[2] = l.offsets[1] + alignUp(size_t(l.strides[1]) * size_t(ch));
    l.total = l.offsets[2] + alignUp(size_t(l.strides[2]) * size_t(ch));
  }
  return l;
}
}  // namespace

PixelBuffer::~PixelBuffer() { std::free(memory_); }

size_t PixelBufferPool::bufferSize(PixelFormat format, int width, int height) {
  return layoutFor(format, width, height).total;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height, size_t maxFree) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, maxFree));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, size_t maxFree)
    : format_(format), width_(width), height_(height), maxFree_(maxFree) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
  PixelBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      // Not cleared: a reused buffer still holds its earlier pixels.
      buffer = free_.back();
      free_.pop_back();
    }
  }
  if (!buffer) {
    Layout l = layoutFor(format_, width_, height_);
    // The size must be a multiple of the alignment, which layoutFor's rounding ensures.
    void* memory = std::aligned_alloc(kAlign, l.total);
    if (!memory) throw std::bad_alloc();
    buffer = new PixelBuffer();
    buffer->format_ = format_;
    buffer->width_ = width_;
    buffer->height_ = height_;
    buffer->memory_ = static_cast<uint8_t*>(memory);
    buffer->size_ = l.total;
    for (int i = 0; i < 3; ++i) {
      buffer->strides_[i] = l.strides[i];
      // A zero stride marks a plane the format lacks, so BGRA gets null for planes 1 and 2.
      buffer->planes_[i] = l.strides[i] ? buffer->memory_ + l.offsets[i] : nullptr;
    }
  }
  // Weak, so that buffers still in use do not keep the pool alive.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return std::shared_ptr<PixelBuffer>(buffer, [pool](PixelBuffer* b) {
    if (auto p = pool.lock())
      p->recycle(b);
    else
      delete b;
  });
}

PixelBufferPool::~PixelBufferPool() {
  for (PixelBuffer* b : free_) delete b;
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < maxFree_) {
      free_.push_back(buffer);
      return;
    }
  }
  // Outside the lock, so freeing does not hold up acquire().
  delete buffer;
}

}  // namespace td::rtc
