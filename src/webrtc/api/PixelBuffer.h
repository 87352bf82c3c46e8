#pragma once
// A picture in memory, handed from frame sources through the video track to every encoder without
// copies. Buffers come from a PixelBufferPool and go back to it when the last reference is dropped.
//
// Threading: a buffer is written by its producer before it is published and only read afterwards;
// the pool is safe to use from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace td::rtc {

enum class PixelFormat {
  BGRA,  // one plane, 4 bytes per pixel: B, G, R, A (cairo ARGB32 / X11 ZPixmap on little endian)
  I420,  // three planes: Y, then U and V at half width and half height
};

class PixelBufferPool;

class PixelBuffer {
 public:
  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::BGRA ? 1 : 3; }
  uint8_t* data(int plane) { return planes_[plane]; }
  const uint8_t* data(int plane) const { return planes_[plane]; }
  int stride(int plane) const { return strides_[plane]; }

  // A mark its producer may leave on the buffer, kept while the pool reuses it (0 for a buffer
  // fresh from memory): which picture it holds, so that the next one need only be partly written.
  uint64_t contentTag() const { return contentTag_; }
  void setContentTag(uint64_t tag) { contentTag_ = tag; }

  // Frees the memory itself; buffers from a pool are released through their shared_ptr instead.
  ~PixelBuffer();

 private:
  friend class PixelBufferPool;
  PixelBuffer() = default;
  PixelFormat format_ = PixelFormat::BGRA;
  int width_ = 0, height_ = 0;
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  int strides_[3] = {0, 0, 0};
  uint64_t contentTag_ = 0;
};

// Hands out buffers of one format and size, reusing released ones. A pool whose format or size
// no longer matches is simply replaced; buffers still in use then free themselves when released.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height, size_t maxFree = 4);
  ~PixelBufferPool();

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A buffer whose contents are undefined (a reused picture or fresh zeroed memory).
  std::shared_ptr<PixelBuffer> acquire();

  // Bytes of one buffer of the given shape (planes 64-byte aligned).
  static size_t bufferSize(PixelFormat format, int width, int height);

 private:
  PixelBufferPool(PixelFormat format, int width, int height, size_t maxFree);
  void recycle(PixelBuffer* buffer);

  PixelFormat format_;
  int width_, height_;
  size_t maxFree_;
  std::mutex mutex_;
  std::vector<PixelBuffer*> free_;
};

}  // namespace td::rtc
