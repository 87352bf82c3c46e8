// I420Input: which pictures are read in place, which are converted or scaled, and that the
// planes it hands out hold the picture.
#include <set>

#include <libyuv/convert.h>

#include "VideoTestSupport.h"
#include "webrtc/codecs/I420Input.h"

namespace td {
namespace {

using rtc::PixelFormat;
using namespace td::test;

std::shared_ptr<rtc::PixelBuffer> i420Of(const rtc::PixelBuffer& bgra) {
  auto pool = rtc::PixelBufferPool::create(PixelFormat::I420, bgra.width(), bgra.height());
  auto b = pool->acquire();
  libyuv::ARGBToI420(bgra.data(0), bgra.stride(0), b->data(0), b->stride(0), b->data(1), b->stride(1), b->data(2),
                     b->stride(2), bgra.width(), bgra.height());
  return b;
}

TEST(I420Input, ReadsInPlaceConvertsOrScales) {
  struct Case {
    PixelFormat format;
    int sw, sh, tw, th;
    bool inPlace;
    bool scratch;  // BGRA scaling goes through the scratch picture
  };
  const Case cases[] = {
      {PixelFormat::I420, 320, 240, 320, 240, true, false},
      {PixelFormat::I420, 321, 241, 320, 240, true, false},  // odd edge left out
      {PixelFormat::BGRA, 320, 240, 320, 240, false, false},
      {PixelFormat::BGRA, 321, 241, 320, 240, false, false},
      {PixelFormat::I420, 640, 480, 320, 240, false, false},
      {PixelFormat::BGRA, 640, 480, 320, 240, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                 std::to_string(c.tw) + "x" + std::to_string(c.th));
    auto bgraPool = rtc::PixelBufferPool::create(PixelFormat::BGRA, c.sw, c.sh);
    auto bgra = drawBgra(*bgraPool, 4);
    auto source = c.format == PixelFormat::BGRA ? bgra : i420Of(*bgra);
    rtc::I420Input input;
    rtc::I420View view;
    ASSERT_TRUE(input.prepare(frameOf(source, 0), c.tw, c.th, view));
    EXPECT_EQ(view.width, c.tw);
    EXPECT_EQ(view.height, c.th);
    EXPECT_EQ(input.lastWasInPlace(), c.inPlace);
    EXPECT_EQ(view.y == source->data(0), c.inPlace);
    EXPECT_EQ(input.scratchSize() > 0, c.scratch);
    // The luma matches the source (sampled where scaling keeps flat areas flat enough).
    const double sx = double(c.sw) / c.tw, sy = double(c.sh) / c.th;
    double err = 0;
    int n = 0;
    for (int y = 4; y < c.th - 4; y += 7)
      for (int x = 4; x < c.tw - 4; x += 7, ++n)
        err += std::abs(int(view.y[size_t(y) * view.strideY + x]) - expectedLuma(*bgra, int(x * sx), int(y * sy)));
    EXPECT_LT(err / n, c.sw == c.tw || c.sw == c.tw + 1 ? 2.0 : 12.0);
    input.reset();
    EXPECT_EQ(input.scratchSize(), 0u);
  }
}

TEST(I420Input, ConvertedPicturesComeFromAReusedPool) {
  auto bgraPool = rtc::PixelBufferPool::create(PixelFormat::BGRA, 320, 240);
  rtc::I420Input input;
  std::set<const uint8_t*> planes;
  for (int i = 0; i < 10; ++i) {
    rtc::I420View view;
    ASSERT_TRUE(input.prepare(frameOf(drawBgra(*bgraPool, i), i), 320, 240, view));
    planes.insert(view.y);
  }  // each view released before the next frame
  EXPECT_EQ(planes.size(), 1u);
  rtc::I420View none;
  EXPECT_FALSE(input.prepare(rtc::VideoFrame{}, 320, 240, none));
}

}  // namespace
}  // namespace td
