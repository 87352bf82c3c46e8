#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "Session/HeapRelease.h"

namespace td {
namespace {

// Bytes held in blocks that have a mapping of their own.
size_t mappedBytes() { return mallinfo2().hblkhd; }

// glibc raises its mapping threshold to the size of a mapped block that is freed, so without a
// fixed threshold the second picture-sized block would be carved from an arena and stay there.
TEST(HeapRelease, LargeBlocksKeepTheirOwnMappingAfterOneIsFreed) {
  if (std::getenv("TD_SANITIZE")) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's here";
  HeapRelease::mapLargeBlocks();
  constexpr size_t size = 4 * HeapRelease::kMapThresholdBytes;
  for (int round = 0; round < 3; ++round) {
    const size_t before = mappedBytes();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    EXPECT_GE(mappedBytes(), before + size) << "round " << round;
    std::free(block);
    EXPECT_LT(mappedBytes(), before + size) << "round " << round << ": the block was not returned";
  }
}

}  // namespace
}  // namespace td
