// The capturer's conversion of changed rows only: whatever buffer the pool hands back, the I420
// picture comes out as a whole conversion of the grabbed picture would.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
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
    platform::GrabbedImage g{bgra.data(), kWidth * 4, {0, 0, kWidth, kHeight}};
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
      const std::optional<int> rows = converter.convert(screen.image(top, bottom), kWidth, kHeight, *buffer);
      ASSERT_TRUE(rows) << "picture " << n;
      ASSERT_TRUE(sameAsWholeConversion(screen, *buffer)) << "picture " << n;
      if (*rows < kHeight) partial++;
      held.push_back(buffer);
      while (held.size() > kept) held.pop_front();
    }
    if (kept < 16)
      EXPECT_GT(partial, 40) << "reused buffers are mostly written in part";
    else
      EXPECT_EQ(partial, 0) << "a buffer older than the history is written whole";
  }
}

// Grabbed pixels whose memory ends where an inaccessible page begins: reading one byte past the
// last row faults at once, instead of copying whatever lies there into the picture.
class GuardedImage {
 public:
  GuardedImage(int width, int height, int stride) : width_(width), height_(height), stride_(stride) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = size_t(stride) * size_t(height);
    mapped_ = (bytes + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    pixels_ = base_ + (mapped_ - page - bytes);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < std::min(width, stride / 4); ++x) {
        uint8_t* p = pixels_ + size_t(y) * size_t(stride) + size_t(x) * 4;
        p[0] = uint8_t(x * 3), p[1] = uint8_t(y * 5), p[2] = uint8_t(x ^ y), p[3] = 255;
      }
  }
  ~GuardedImage() { munmap(base_, mapped_); }
  GuardedImage(const GuardedImage&) = delete;
  GuardedImage& operator=(const GuardedImage&) = delete;

  platform::GrabbedImage image() const { return {pixels_, stride_, {0, 0, width_, height_}}; }

 private:
  int width_, height_, stride_;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* pixels_ = nullptr;
};

TEST(ChangedRowsConverter, ConvertsOnlyWhatTheImageAndTheBufferReallyHold) {
  // The image as grabbed, the size the converter is asked for, the buffer's size. The first case is
  // a screen planned at 144x80 from its monitors while the image was cut to a 128x72 screen.
  struct Case {
    const char* what;
    int imageWidth, imageHeight, stride;
    int width, height;
    int bufferWidth, bufferHeight;
    bool converts;
  };
  const Case cases[] = {
      {"image smaller both ways", 128, 72, 128 * 4, 144, 80, 144, 80, false},
      {"image too short", 128, 72, 128 * 4, 128, 80, 128, 80, false},
      {"image too narrow", 128, 72, 128 * 4, 144, 72, 144, 72, false},
      {"rows closer than the width asked", 128, 72, 120 * 4, 128, 72, 128, 72, false},
      {"buffer of another size", 128, 72, 128 * 4, 128, 72, 144, 80, false},
      {"buffer smaller than asked", 144, 80, 144 * 4, 144, 80, 128, 72, false},
      {"sizes agree", 128, 72, 128 * 4, 128, 72, 128, 72, true},
      {"image larger: its top-left part", 131, 75, 136 * 4, 128, 72, 128, 72, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedImage grabbed(c.imageWidth, c.imageHeight, c.stride);
    auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, c.bufferWidth, c.bufferHeight, 1);
    auto buffer = pool->acquire();
    for (int plane = 0; plane < 3; ++plane)
      std::memset(buffer->data(plane), 0x5a, size_t(buffer->stride(plane)) * size_t(plane ? (c.bufferHeight + 1) / 2 : c.bufferHeight));
    ChangedRowsConverter converter;
    const std::optional<int> rows = converter.convert(grabbed.image(), c.width, c.height, *buffer);
    if (!c.converts) {
      EXPECT_FALSE(rows);
      EXPECT_EQ(buffer->contentTag(), 0u);  // not marked as holding any picture
      EXPECT_EQ(buffer->data(0)[0], 0x5a);  // and nothing written
      continue;
    }
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.height);
    EXPECT_NE(buffer->contentTag(), 0u);
    // Every row as a whole conversion of that region gives it.
    auto expected = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, c.width, c.height, 1)->acquire();
    const platform::GrabbedImage image = grabbed.image();
    libyuv::ARGBToI420(image.bgra, image.stride, expected->data(0), expected->stride(0), expected->data(1),
                       expected->stride(1), expected->data(2), expected->stride(2), c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      EXPECT_EQ(std::memcmp(buffer->data(0) + size_t(y) * size_t(buffer->stride(0)),
                            expected->data(0) + size_t(y) * size_t(expected->stride(0)), size_t(c.width)),
                0)
          << "row " << y;
  }
}

}  // namespace
}  // namespace td
