// LowLatencyH264Encoder: its output is decoded by libavcodec's H.264 decoder and checked for the
// stream structure (parameter sets before key frames, key frames only when due), the picture,
// profile selection, rate floors and the debug timing line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <libyuv/convert.h>

#include "TDCore/Clock.h"
#include "TDCore/LowLatencyH264Encoder.h"
#include "VideoTestSupport.h"

namespace td {
namespace {

using rtc::VideoFrameType;
using namespace td::test;

struct Output {
  rtc::EncodedImage image;
  rtc::CodecSpecificInfo info;
};

rtc::VideoCodecInfo h264(std::string profileLevelId) {
  rtc::VideoCodecInfo info{"H264", {{"packetization-mode", "1"}}, {}};
  if (!profileLevelId.empty()) info.parameters["profile-level-id"] = profileLevelId;
  return info;
}

struct Harness {
  explicit Harness(rtc::VideoCodecInfo info = h264("42e034")) : encoder(std::move(info)) {
    encoder.setCallback([this](const rtc::EncodedImage& image, const rtc::CodecSpecificInfo& info) {
      outputs.push_back({image, info});
      return true;
    });
  }
  int start(int w, int h, uint32_t kbps = 2000, uint32_t fps = 30) {
    rtc::VideoEncoderSettings s;
    s.width = w;
    s.height = h;
    s.startBitrateKbps = kbps;
    s.maxFramerate = fps;
    return encoder.startEncode(s, 2);
  }
  // Encodes one frame and expects exactly one output for it, which it decodes.
  const Output& encodeAndDecode(const rtc::VideoFrame& frame, std::vector<VideoFrameType> types = {}) {
    size_t before = outputs.size();
    EXPECT_EQ(encoder.encode(frame, types), 0);
    EXPECT_EQ(outputs.size(), before + 1) << "one output per input, before encode returns";
    if (outputs.size() == before) outputs.push_back({});
    auto pictures = outputs.back().image.buffer ? decoder.decode(*outputs.back().image.buffer)
                                                : std::vector<DecodedPicture>{};
    EXPECT_EQ(pictures.size(), 1u);
    decoded.insert(decoded.end(), pictures.begin(), pictures.end());
    return outputs.back();
  }

  LowLatencyH264Encoder encoder;
  AvDecoder decoder{AV_CODEC_ID_H264};
  std::vector<Output> outputs;
  std::vector<DecodedPicture> decoded;
};

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(LowLatencyH264Encoder, KeyFramesAtStartAndOnRequestOnlyWithParameterSetsInFront) {
  Harness h;
  ASSERT_TRUE(h.decoder.ok());
  ASSERT_EQ(h.start(320, 240), 0);
  EXPECT_TRUE(h.encoder.hasSession());
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);

  for (int i = 0; i < 12; ++i) {
    bool request = i == 8;
    const Output& out = h.encodeAndDecode(frameOf(drawBgra(*pool, i), i),
                                          request ? std::vector{VideoFrameType::Key} : std::vector<VideoFrameType>{});
    auto types = nalTypes(*out.image.buffer);
    ASSERT_FALSE(types.empty());
    if (i == 0 || request) {
      EXPECT_EQ(out.image.frameType, VideoFrameType::Key) << "frame " << i;
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7) << "SPS first";
      EXPECT_EQ(types[1], 8) << "PPS second";
      EXPECT_TRUE(has(types, 5)) << "IDR slice";
    } else {
      EXPECT_EQ(out.image.frameType, VideoFrameType::Delta) << "frame " << i;
      EXPECT_FALSE(has(types, 5) || has(types, 7) || has(types, 8)) << "frame " << i;
      EXPECT_TRUE(has(types, 1));
    }
    // Annex B throughout: the stream starts with a start code.
    EXPECT_TRUE(std::equal(out.image.buffer->begin(), out.image.buffer->begin() + 3, std::vector<uint8_t>{0, 0, 0}.begin()) ||
                std::equal(out.image.buffer->begin(), out.image.buffer->begin() + 3, std::vector<uint8_t>{0, 0, 1}.begin()));
  }
  // Other frame type requests (delta, empty) do not force key frames.
  const Output& delta = h.encodeAndDecode(frameOf(drawBgra(*pool, 12), 12), {VideoFrameType::Delta});
  EXPECT_EQ(delta.image.frameType, VideoFrameType::Delta);
  EXPECT_EQ(h.decoder.errors, 0);
}

TEST(LowLatencyH264Encoder, EncodedImageFieldsAndPicture) {
  Harness h;
  ASSERT_EQ(h.start(320, 240), 0);
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  auto src = drawBgra(*pool, 5);
  auto frame = frameOf(src, 7);
  const int64_t before = monotonicMs();
  const Output& out = h.encodeAndDecode(frame);
  const int64_t after = monotonicMs();

  EXPECT_EQ(out.image.encodedWidth, 320);
  EXPECT_EQ(out.image.encodedHeight, 240);
  EXPECT_EQ(out.image.timeStamp, frame.rtpTimestamp);
  EXPECT_EQ(out.image.captureTimeMs, frame.timestampNs / 1000000);
  EXPECT_LE(before, out.image.encodeStartMs);
  EXPECT_LE(out.image.encodeStartMs, out.image.encodeFinishMs);
  EXPECT_LE(out.image.encodeFinishMs, after);
  EXPECT_EQ(out.image.contentType, rtc::VideoContentType::Screenshare);
  EXPECT_EQ(out.image.qp, -1);
  EXPECT_EQ(out.image.rotation, 0);
  EXPECT_EQ(out.info.codecName, "H264");
  EXPECT_EQ(out.info.packetizationMode, 0);
  EXPECT_NE(h.encoder.implementationName().find("x264"), std::string::npos);
  EXPECT_EQ(h.encoder.resolutionAlignment(), 2);

  // The decoded picture is the source (colours in the right order, nothing shifted).
  ASSERT_EQ(h.decoded.size(), 1u);
  const DecodedPicture& d = h.decoded[0];
  ASSERT_EQ(d.width, 320);
  ASSERT_EQ(d.height, 240);
  EXPECT_LT(lumaError(d, *src), 4.0);
  // Inside the red box (at 35, 15 for t = 5) the chroma is strongly red: V well above neutral.
  EXPECT_GT(d.v[size_t(15 + 10) / 2 * 160 + (35 + 10) / 2], 190);
}

TEST(LowLatencyH264Encoder, I420InputAndOddSizes) {
  // An I420 frame is encoded as it is; an odd size loses its last column and row.
  for (auto [w, hgt] : {std::pair{320, 240}, std::pair{321, 241}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(hgt));
    Harness h;
    auto bgraPool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, w, hgt);
    auto i420Pool = rtc::PixelBufferPool::create(rtc::PixelFormat::I420, w, hgt);
    auto bgra = drawBgra(*bgraPool, 3);
    auto i420 = i420Pool->acquire();
    libyuv::ARGBToI420(bgra->data(0), bgra->stride(0), i420->data(0), i420->stride(0), i420->data(1), i420->stride(1),
                       i420->data(2), i420->stride(2), w, hgt);
    const Output& out = h.encodeAndDecode(frameOf(i420, 0));
    EXPECT_EQ(out.image.encodedWidth, w & ~1);
    EXPECT_EQ(out.image.encodedHeight, hgt & ~1);
    ASSERT_EQ(h.decoded.size(), 1u);
    EXPECT_EQ(h.decoded[0].width, w & ~1);
    EXPECT_EQ(h.decoded[0].height, hgt & ~1);
    EXPECT_LT(lumaError(h.decoded[0], *bgra), 4.0);
    EXPECT_EQ(h.encoder.width(), w);
    EXPECT_EQ(h.encoder.height(), hgt);
  }
}

TEST(LowLatencyH264Encoder, SizeChangeReleaseAndZeroSizeStartRebuild) {
  Harness h;
  // Settings without a size: no encoder yet; the first frame sets the size.
  EXPECT_EQ(h.start(0, 0), -1);
  EXPECT_FALSE(h.encoder.hasSession());
  auto small = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  auto large = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 640, 360);

  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*small, 0), 0)).image.frameType, VideoFrameType::Key);
  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*small, 1), 1)).image.frameType, VideoFrameType::Delta);
  // A new size rebuilds the encoder: a key frame at the new size.
  const Output& resized = h.encodeAndDecode(frameOf(drawBgra(*large, 2), 2));
  EXPECT_EQ(resized.image.frameType, VideoFrameType::Key);
  EXPECT_EQ(resized.image.encodedWidth, 640);
  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*large, 3), 3)).image.frameType, VideoFrameType::Delta);
  // Encoding after a release rebuilds too.
  EXPECT_EQ(h.encoder.release(), 0);
  EXPECT_FALSE(h.encoder.hasSession());
  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*large, 4), 4)).image.frameType, VideoFrameType::Key);

  ASSERT_EQ(h.decoded.size(), 5u);
  std::vector<std::pair<int, int>> sizes;
  for (auto& d : h.decoded) sizes.emplace_back(d.width, d.height);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{320, 240}, {320, 240}, {640, 360}, {640, 360}, {640, 360}}));
  EXPECT_EQ(h.decoder.errors, 0);
}

TEST(LowLatencyH264Encoder, ScaledPicturesStartANewStreamAtTheirSize) {
  Harness h;
  ASSERT_EQ(h.start(640, 360), 0);
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 640, 360);
  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*pool, 0), 0)).image.frameType, VideoFrameType::Key);
  struct Step {
    int percent, width, height;
  } steps[] = {{50, 320, 180}, {75, 480, 270}, {33, 210, 118}, {100, 640, 360}};
  int n = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.percent) + " %");
    ASSERT_EQ(h.encoder.setScale(step.percent), 0);
    const Output& first = h.encodeAndDecode(frameOf(drawBgra(*pool, n), n));
    ++n;
    EXPECT_EQ(first.image.frameType, VideoFrameType::Key);
    EXPECT_EQ(first.image.encodedWidth, step.width);
    EXPECT_EQ(first.image.encodedHeight, step.height);
    EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*pool, n), n)).image.frameType, VideoFrameType::Delta);
    ++n;
    ASSERT_FALSE(h.decoded.empty());
    EXPECT_EQ(std::make_pair(h.decoded.back().width, h.decoded.back().height), std::make_pair(step.width, step.height));
    // The source's size is still what the encoder knows as its input.
    EXPECT_EQ(h.encoder.width(), 640);
  }
  // The same scale again changes nothing; out of range is refused and changes nothing either.
  EXPECT_EQ(h.encoder.setScale(100), 0);
  EXPECT_EQ(h.encoder.setScale(10), -1);
  EXPECT_EQ(h.encoder.setScale(101), -1);
  EXPECT_EQ(h.encodeAndDecode(frameOf(drawBgra(*pool, n), n)).image.frameType, VideoFrameType::Delta);
  EXPECT_EQ(h.decoder.errors, 0);
}

TEST(LowLatencyH264Encoder, ProfileFollowsProfileLevelId) {
  struct Case {
    std::string profileLevelId;
    int profileIdc;
  };
  const Case cases[] = {
      {"42e01f", 66}, {"42E034", 66}, {"42c02a", 66},  // constrained baseline
      {"640c1f", 100}, {"4d001f", 100}, {"", 100},   // anything else: high, no B-frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("profile-level-id '" + c.profileLevelId + "'");
    Harness h(h264(c.profileLevelId));
    ASSERT_EQ(h.start(320, 240), 0);
    auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
    const Output& out = h.encodeAndDecode(frameOf(drawBgra(*pool, 0), 0));
    SpsHead sps = spsHead(*out.image.buffer);
    EXPECT_EQ(sps.profileIdc, c.profileIdc);
    EXPECT_EQ(h.encoder.baselineProfile(), c.profileIdc == 66);
    if (c.profileIdc == 66) {
      EXPECT_TRUE(sps.constraints & 0x40) << "constraint_set1: constrained baseline";
    }
    // No B-frames in either profile: every later picture is a P picture decoded at once.
    for (int i = 1; i < 5; ++i) h.encodeAndDecode(frameOf(drawBgra(*pool, i), i));
    EXPECT_EQ(h.decoded.size(), 5u);
  }
}

TEST(LowLatencyH264Encoder, RateFloorsAndLiveBitrateChanges) {
  Harness h;
  ASSERT_EQ(h.start(320, 240, 50, 0), 0);
  EXPECT_EQ(h.encoder.bitrateBps(), 100000);
  EXPECT_EQ(h.encoder.frameRate(), 1);
  ASSERT_EQ(h.start(320, 240, 5000, 30), 0);
  EXPECT_EQ(h.encoder.bitrateBps(), 5000000);
  EXPECT_EQ(h.encoder.frameRate(), 30);
  EXPECT_EQ(h.encoder.setBitrate(50, 0), 0);
  EXPECT_EQ(h.encoder.bitrateBps(), 100000);
  EXPECT_EQ(h.encoder.frameRate(), 1);

  // The bit rate applies to the running encoder: hard content at 4 Mbit/s, then at 300 kbit/s.
  ASSERT_EQ(h.encoder.setBitrate(4000, 30), 0);
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  auto average = [&](int from, int count) {
    size_t total = 0;
    for (int i = from; i < from + count; ++i) total += h.encodeAndDecode(frameOf(drawNoise(*pool, i), i)).image.size();
    return double(total) / count;
  };
  average(0, 10);  // settle
  double high = average(10, 20);
  ASSERT_EQ(h.encoder.setBitrate(300, 30), 0);
  EXPECT_TRUE(h.encoder.hasSession());
  average(30, 10);  // settle
  double low = average(40, 20);
  // 4 Mbit/s at 30 fps is about 16.7 kB a frame, 300 kbit/s about 1.25 kB.
  EXPECT_GT(high, 8000.0);
  EXPECT_LT(low, 3000.0);
  EXPECT_EQ(h.outputs.size(), 60u);
  // No key frame came with the rate change.
  for (size_t i = 1; i < h.outputs.size(); ++i) EXPECT_EQ(h.outputs[i].image.frameType, VideoFrameType::Delta);
}

TEST(LowLatencyH264Encoder, OutputBuffersAreReused) {
  LowLatencyH264Encoder encoder(h264("42e01f"));
  std::set<const void*> memory;
  encoder.setCallback([&](const rtc::EncodedImage& image, const rtc::CodecSpecificInfo&) {
    memory.insert(image.buffer->data());
    return true;
  });
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 320, 240);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(encoder.encode(frameOf(drawNoise(*pool, i), i), {}), 0);
  // The sink drops each image at once, so the same one or two buffers serve every frame (a
  // buffer grows when a larger frame comes, so allow a few).
  EXPECT_LE(memory.size(), 3u);
}

// Runs body with standard error redirected to a file and returns what was written.
template <typename F>
std::string captureStderr(F body) {
  char path[] = "/tmp/td-encoder-stderr-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(LowLatencyH264Encoder, DebugTimingLineEveryFiveSecondsOnlyWithTdDebug) {
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 160, 120);
  auto run = [&](bool debug) {
    if (debug)
      setenv("TD_DEBUG", "", 1);
    else
      unsetenv("TD_DEBUG");
    return captureStderr([&] {
      LowLatencyH264Encoder encoder(h264("42e01f"));
      encoder.encode(frameOf(drawBgra(*pool, 0), 0), {});
      encoder.encode(frameOf(drawBgra(*pool, 1), 1), {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5050));
      encoder.encode(frameOf(drawBgra(*pool, 2), 2), {});  // 5 s after the first: the line
      encoder.encode(frameOf(drawBgra(*pool, 3), 3), {});  // counted for the next line
    });
  };
  std::string quiet = run(false);
  EXPECT_EQ(quiet.find("tdhost encoder"), std::string::npos) << quiet;

  std::string text = run(true);
  unsetenv("TD_DEBUG");
  auto at = text.find("tdhost encoder (low latency): 3 frames, avg ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" ms, max ", at), std::string::npos);
  EXPECT_EQ(text.find("tdhost encoder", at + 1), std::string::npos) << "one line only";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(" tdhost["), std::string::npos) << "system log prefix: " << text;
}

}  // namespace
}  // namespace td
