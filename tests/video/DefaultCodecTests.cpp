// The stack's own codecs (OpenH264, libvpx VP8): their streams decode with libavcodec and with
// the stack's own decoders, key frames come at the start and on request, sizes follow the frames.
#include <algorithm>

#include <libyuv/convert.h>

#include "TDCore/LowLatencyH264Encoder.h"
#include "VideoTestSupport.h"

namespace td {
namespace {

using rtc::VideoCodecInfo;
using rtc::VideoFrameType;
using namespace td::test;

// The three lists line up by index as long as every image decodes to exactly one picture. The
// tests check the list sizes before relying on that, for example when comparing avPictures[5] with
// ownPictures[5].
struct CodecRun {
  std::vector<rtc::EncodedImage> images;
  std::vector<DecodedPicture> avPictures;  // libavcodec
  std::vector<rtc::VideoFrame> ownPictures;  // the factory's decoder
  int avErrors = 0;
};

// Encodes frames (a key frame asked for at keyAt) at each size in turn, decoding every output
// with libavcodec and with the default decoder for the codec.
CodecRun encodeAndDecode(rtc::VideoEncoder& encoder, const std::string& codec, AVCodecID avId,
                    std::vector<std::pair<int, int>> sizes, int framesPerSize, int keyAt) {
  CodecRun run;
  // The callback holds a reference to the local run and stays installed in the caller's encoder,
  // so that encoder must not encode again after this function returns unless a new callback is
  // set.
  encoder.setCallback([&](const rtc::EncodedImage& image, const rtc::CodecSpecificInfo& info) {
    EXPECT_EQ(info.codecName, codec);
    run.images.push_back(image);
    return true;
  });
  AvDecoder av(avId);
  EXPECT_TRUE(av.ok());
  auto decoder = rtc::makeDefaultVideoDecoderFactory()->createDecoder(VideoCodecInfo{codec, {}, {}});
  EXPECT_TRUE(decoder);
  decoder->setCallback([&](const rtc::VideoFrame& f) { run.ownPictures.push_back(f); });
  EXPECT_EQ(decoder->startDecode(), 0);
  rtc::VideoEncoderSettings s;
  // Only the first size is announced. Later sizes reach the encoder through the frames alone, so
  // it has to notice the change by itself.
  s.width = sizes[0].first;
  s.height = sizes[0].second;
  s.startBitrateKbps = 2000;
  s.maxFramerate = 30;
  EXPECT_EQ(encoder.startEncode(s, 1), 0);
  // Counts on across sizes, so keyAt is a position in the whole run: with six frames per size, 7
  // would be the second frame of the second size.
  int index = 0;
  for (auto [w, h] : sizes) {
    auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, w, h);
    for (int i = 0; i < framesPerSize; ++i, ++index) {
      // Comparing the count around encode() requires the image to be delivered before the call
      // returns, one per frame.
      size_t before = run.images.size();
      std::vector<VideoFrameType> types;
      if (index == keyAt) types.push_back(VideoFrameType::Key);
      EXPECT_EQ(encoder.encode(frameOf(drawBgra(*pool, index), index), types), 0);
      EXPECT_EQ(run.images.size(), before + 1) << "frame " << index;
      // Without a new image, back() would decode the previous one a second time, or read an empty
      // vector on the first frame.
      if (run.images.size() == before) continue;
      auto pictures = av.decode(*run.images.back().buffer);
      run.avPictures.insert(run.avPictures.end(), pictures.begin(), pictures.end());
      EXPECT_EQ(decoder->decode(run.images.back()), 0);
    }
  }
  run.avErrors = av.errors;
  return run;
}

std::vector<VideoFrameType> frameTypes(const CodecRun& run) {
  std::vector<VideoFrameType> t;
  for (auto& i : run.images) t.push_back(i.frameType);
  return t;
}

TEST(DefaultCodecs, OpenH264StreamDecodesWithKeyFramesWhereDue) {
  auto encoder = rtc::makeDefaultVideoEncoderFactory()->createEncoder(
      VideoCodecInfo{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}, {}});
  ASSERT_TRUE(encoder);
  CodecRun run = encodeAndDecode(*encoder, "H264", AV_CODEC_ID_H264, {{320, 240}, {480, 270}}, 6, 3);
  using enum VideoFrameType;
  // Key frames are due at 0 (start), 3 (requested) and 6 (first frame at 480x270); everything else
  // must be a delta frame.
  EXPECT_EQ(frameTypes(run), (std::vector{Key, Delta, Delta, Key, Delta, Delta, Key, Delta, Delta, Delta, Delta, Delta}));
  ASSERT_FALSE(run.images.empty());
  auto first = nalTypes(*run.images[0].buffer);
  ASSERT_GE(first.size(), 3u);
  // NAL type 7 is the sequence parameter set, 8 the picture parameter set and 5 an IDR slice. A
  // decoder needs both sets before the slice, so their order is fixed, while the IDR slice may
  // come anywhere after them.
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[1], 8);
  EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end());
  // Profile 66 is hex 42, the first byte of the requested "42e01f".
  EXPECT_EQ(spsHead(*run.images[0].buffer).profileIdc, 66);

  ASSERT_EQ(run.avPictures.size(), 12u);
  EXPECT_EQ(run.avErrors, 0);
  EXPECT_EQ(run.avPictures[0].width, 320);
  EXPECT_EQ(run.avPictures[11].width, 480);
  EXPECT_EQ(run.avPictures[11].height, 270 & ~1);
  // Draws picture 0 again as the reference. The bound below leaves room for coding loss.
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  EXPECT_LT(lumaError(run.avPictures[0], *drawBgra(*pool, 0)), 6.0);

  ASSERT_EQ(run.ownPictures.size(), 12u);
  EXPECT_EQ(run.ownPictures[0].width(), 320);
  EXPECT_EQ(run.ownPictures[11].width(), 480);
  EXPECT_EQ(run.ownPictures[0].buffer->format(), rtc::PixelFormat::I420);
  // The stack's decoder gives the same picture as libavcodec.
  const auto& own = *run.ownPictures[5].buffer;
  const auto& ref = run.avPictures[5];
  // H.264 decoding is exact, so not one luma sample may differ. Picture 5 is the last at 320x240
  // and two delta frames after the key frame at 3, so errors carried from frame to frame would
  // show too. Rows are addressed by stride, which can exceed the width.
  int differing = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) differing += own.data(0)[size_t(y) * own.stride(0) + x] != ref.lumaAt(x, y);
  EXPECT_EQ(differing, 0);
}

TEST(DefaultCodecs, Vp8StreamDecodesWithKeyFramesWhereDue) {
  auto encoder = rtc::makeDefaultVideoEncoderFactory()->createEncoder(VideoCodecInfo{"VP8", {}, {}});
  ASSERT_TRUE(encoder);
  CodecRun run = encodeAndDecode(*encoder, "VP8", AV_CODEC_ID_VP8, {{320, 240}, {321, 181}}, 6, 4);
  using enum VideoFrameType;
  // Keys fall at 0 (start), 4 (requested) and 6 (new size). The second size is odd on purpose: VP8
  // must keep 321x181 without rounding to even.
  EXPECT_EQ(frameTypes(run), (std::vector{Key, Delta, Delta, Delta, Key, Delta, Key, Delta, Delta, Delta, Delta, Delta}));
  ASSERT_EQ(run.avPictures.size(), 12u);
  EXPECT_EQ(run.avErrors, 0);
  EXPECT_EQ(run.avPictures[11].width, 321);
  EXPECT_EQ(run.avPictures[11].height, 181);
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  EXPECT_LT(lumaError(run.avPictures[0], *drawBgra(*pool, 0)), 6.0);
  ASSERT_EQ(run.ownPictures.size(), 12u);
  EXPECT_EQ(run.ownPictures[11].width(), 321);
  EXPECT_EQ(run.ownPictures[11].height(), 181);
}

// Crosses the two H.264 implementations: x264 output must decode in the stack's decoder to the
// same luma as in libavcodec. The key frame is requested at 2, so picture 4, the one compared,
// depends on delta frames.
TEST(DefaultCodecs, OpenH264DecoderReadsTheX264Stream) {
  LowLatencyH264Encoder encoder(VideoCodecInfo{"H264", {{"profile-level-id", "42e034"}}, {}});
  CodecRun run = encodeAndDecode(encoder, "H264", AV_CODEC_ID_H264, {{320, 240}}, 5, 2);
  ASSERT_EQ(run.ownPictures.size(), 5u);
  const auto& own = *run.ownPictures[4].buffer;
  const auto& ref = run.avPictures[4];
  int differing = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) differing += own.data(0)[size_t(y) * own.stride(0) + x] != ref.lumaAt(x, y);
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace td
