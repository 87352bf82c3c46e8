#pragma once
// Byte buffers for encoded access units, reused once every holder has released them: a fresh
// multi-megabyte allocation per frame costs more in page faults than encoding the frame.
//
// Threading: acquire() and the release of a buffer may happen on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace td::rtc {

class EncodedBufferPool : public std::enable_shared_from_this<EncodedBufferPool> {
 public:
  static std::shared_ptr<EncodedBufferPool> create(size_t maxFree = 4);
  ~EncodedBufferPool();

  // An empty buffer (its capacity kept from earlier use) that returns here when released.
  std::shared_ptr<std::vector<uint8_t>> acquire();

  size_t freeCount();

 private:
  explicit EncodedBufferPool(size_t maxFree) : maxFree_(maxFree) {}
  void recycle(std::vector<uint8_t>* buffer);

  size_t maxFree_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>*> free_;
};

}  // namespace td::rtc
