// The capturer's conversion of changed rows only: whatever buffer the pool hands back, the I420
// picture comes out as a whole conversion of the grabbed picture would.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "Capture/ChangedRowsConverter.h"

namespace td {
namespace {

constexpr int kWidth = 96, kHeight = 64;

// A BGRA picture in memory, changed one band of rows at a time.
struct Screen {
  std::vector<uint8_t> bgra = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4, 30);
  void paint(int top, int bottom, uint8_t seed) {
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &bgra[(size_t(y) * kWidth + size_t(x)) * 4];
        p[0] = uint8_t(seed + x);
        p[1] = uint8_t(seed * 3 + y);
        p[2] = uint8_t(seed ^ (x + y));
        p[3] = 255;
      }
  }
  platform::GrabbedImage image(int top, int bottom) const {
    platform::GrabbedImage g{bgra.data(), kWidth * 4, kWidth, kHeight};
    g.changedTop = top;
    g.changedBottom = bottom;
    return g;
  }
};

bool sameAsWholeConversion(const Screen& screen, const rtc::PixelBuffer& out) {
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, kWidth, kHeight);
  auto whole = pool->acquire();
  libyuv::ARGBToI420(screen.bgra.data(), kWidth * 4, whole->data(0), whole->stride(0), whole->data(1),
                     whole->stride(1), whole->data(2), whole->stride(2), kWidth, kHeight);
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? kWidth / 2 : kWidth, h = plane ? kHeight / 2 : kHeight;
    for (int y = 0; y < h; ++y)
      if (std::memcmp(whole->data(plane) + size_t(y) * whole->stride(plane),
                      out.data(plane) + size_t(y) * out.stride(plane), size_t(w)) != 0)
        return false;
  }
  return true;
}

TEST(ChangedRowsConverter, ReusedBuffersGetTheRowsTheyMissAndMatchAWholeConversion) {
  // How many pictures the consumer keeps (so how far behind a reused buffer is), and whether a
  // band may have odd edges. 20 kept pictures outrun the converter's history.
  for (size_t kept : {size_t(1), size_t(3), size_t(6), size_t(20)}) {
    SCOPED_TRACE("pictures kept: " + std::to_string(kept));
    auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, kWidth, kHeight, 32);
    ChangedRowsConverter converter;
    Screen screen;
    std::deque<std::shared_ptr<rtc::PixelBuffer>> held;
    std::mt19937 random(7);
    int partial = 0;
    for (int n = 0; n < 60; ++n) {
      int top = 0, bottom = kHeight;
      if (n > 0) {
        top = int(random() % kHeight);
        bottom = std::min(kHeight, top + 1 + int(random() % 9));  // odd edges too
        if (n % 10 == 0) bottom = top;                            // nothing changed (a pointer over nothing)
        screen.paint(top, bottom, uint8_t(n));
      }
      auto buffer = pool->acquire();
      const int rows = converter.convert(screen.image(top, bottom), kWidth, kHeight, *buffer);
      ASSERT_TRUE(sameAsWholeConversion(screen, *buffer)) << "picture " << n;
      if (rows < kHeight) partial++;
      held.push_back(buffer);
      while (held.size() > kept) held.pop_front();
    }
    if (kept < 16)
      EXPECT_GT(partial, 40) << "reused buffers are mostly written in part";
    else
      EXPECT_EQ(partial, 0) << "a buffer older than the history is written whole";
  }
}

}  // namespace
}  // namespace td
