// Viewers of one track that take the same stream share one encoder: real webrtcbin viewers that
// decode, inside a private network namespace (see NetNamespace.h).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cmath>
#include <set>
#include <thread>

#include "NetNamespace.h"
#include "TDCore/ScreenVideoEncoderFactory.h"
#include "WebrtcTestSupport.h"
#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/EncoderGroup.h"

namespace td::rtc {
namespace {

using namespace test;

// Pictures like a screen's: while moving, a new picture 30 times a second (a uniform grey of the
// current level with a bar that moves); while still, the last picture again every 100 ms, as the
// capturer's idle re-send does.
class ScreenPusher {
 public:
  ScreenPusher(std::shared_ptr<VideoSource> source, int width, int height) : source_(std::move(source)) {
    resize(width, height);
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenPusher() {
    stop_ = true;
    thread_.join();
  }
  void setMoving(bool moving) { moving_ = moving; }
  // A fine pattern instead of a uniform background: costly to encode, blurred at a low bit rate.
  void setTextured(bool textured) { textured_ = textured; }
  // The grey of the background at (x, y).
  static uint8_t textureAt(int x, int y, int level) { return uint8_t(level + ((x * 37 + y * 91 + (x * y) % 7) % 64)); }
  void setLevel(int level) { level_ = level; }
  void resize(int width, int height) {
    std::lock_guard lock(mutex_);
    pool_ = PixelBufferPool::create(PixelFormat::BGRA, width, height);
  }
  // The luma a decoder shows for the background (BT.601 video range).
  double expectedLuma() const { return 16 + 0.859 * level_; }

 private:
  void run() {
    std::shared_ptr<PixelBuffer> last;
    int lastLevel = -1;
    bool lastTextured = false;
    for (int n = 0; !stop_; ++n) {
      std::shared_ptr<PixelBufferPool> pool;
      {
        std::lock_guard lock(mutex_);
        pool = pool_;
      }
      const bool sizeChanged = last && (last->width() != pool->width() || last->height() != pool->height());
      if (moving_ || !last || sizeChanged || lastLevel != level_ || lastTextured != textured_) {
        auto buffer = pool->acquire();
        lastLevel = level_;
        lastTextured = textured_;
        const uint8_t level = uint8_t(lastLevel);
        for (int y = 0; y < buffer->height(); ++y) {
          uint8_t* row = buffer->data(0) + size_t(y) * buffer->stride(0);
          for (int x = 0; x < buffer->width(); ++x) {
            // A small bar in the top rows, so that the picture changes but its mean hardly does.
            bool bar = moving_ && y < 8 && (x / 8) == (n % (buffer->width() / 8));
            uint8_t v = bar ? 250 : lastTextured ? textureAt(x, y, level) : level;
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
          }
        }
        last = buffer;
        source_->pushFrame(VideoFrame{buffer, 0, monotonicNs(), 0});
        std::this_thread::sleep_for(33ms);
      } else {
        source_->pushFrame(VideoFrame{last, 0, monotonicNs(), 0});
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  std::shared_ptr<VideoSource> source_;
  std::mutex mutex_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::atomic<bool> moving_{true};
  std::atomic<bool> textured_{false};
  std::atomic<int> level_{100};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One viewer's connection to the host's track.
struct Link {
  std::shared_ptr<PeerConnection> pc;
  Viewer viewer;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  ~Link() {
    if (pc) pc->close();
  }

  void connect(PeerConnectionFactory& factory, const std::shared_ptr<VideoTrack>& track) {
    pc = factory.peerConnection(hostConfiguration());
    ASSERT_TRUE(pc);
    record(*pc, seen);
    ASSERT_TRUE(pc->addTransceiver(track, {TransceiverDirection::SendOnly, {"screen"}}));
    auto offer = makeOffer(*pc);
    ASSERT_TRUE(offer);
    Done local;
    pc->setLocalDescription(*offer, local.completion());
    ASSERT_TRUE(local.wait());
    Done remote;
    pc->setRemoteDescription({SdpType::Answer, viewer.answer(offer->sdp)}, remote.completion());
    ASSERT_TRUE(remote.wait());
    ASSERT_EQ(remote.error(), "");
    // The host's sender settings: a 20 Mbit/s cap, as a session sets it.
    pc->setBitrate(2'000'000, 15'000'000, 20'000'000);
    ASSERT_TRUE(exchangeCandidatesUntilConnected(*pc, *seen, viewer)) << "never connected";
  }

  double stat(const std::string& name) { return number(findEntry(stats(*pc), "outbound-rtp"), name); }
  int64_t group() { return int64_t(stat("encoderGroup")); }
  bool decodes(int more, std::chrono::milliseconds timeout = 10s) {
    const int before = viewer.decodedFrames();
    return waitUntil([&] { return viewer.decodedFrames() >= before + more; }, timeout);
  }
};

class SharedEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::inPrivateNetwork()) GTEST_SKIP() << "no private network namespace";
    initialize();
    factory_ = PeerConnectionFactory::create(std::make_shared<ScreenVideoEncoderFactory>(), nullptr);
    source_ = factory_->videoSource(true);
    track_ = factory_->videoTrack(source_, "screen0");
  }

  std::shared_ptr<PeerConnectionFactory> factory_;
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<VideoTrack> track_;
};

TEST_F(SharedEncodingTest, ViewersOfOneTierShareOneEncoderAndDecodeTheSameStream) {
  ScreenPusher screen(source_, 320, 240);
  Link first, second;
  first.connect(*factory_, track_);
  ASSERT_TRUE(first.decodes(10));
  second.connect(*factory_, track_);
  ASSERT_TRUE(second.decodes(20));
  ASSERT_TRUE(first.decodes(5));

  // A joining viewer's first frame is a key frame; both are fed by one encoder.
  EXPECT_EQ(first.viewer.firstWasKey(), std::optional<bool>(true));
  EXPECT_EQ(second.viewer.firstWasKey(), std::optional<bool>(true));
  EXPECT_NE(first.group(), 0);
  EXPECT_EQ(first.group(), second.group());
  EXPECT_EQ(first.stat("encoderGroupSize"), 2);

  // The very same encoded frames reach both (packetised for each connection on its own).
  auto a = first.viewer.frameHashes();
  auto b = second.viewer.frameHashes();
  std::set<size_t> seen(a.begin(), a.end());
  ASSERT_GE(b.size(), 20u);
  int common = 0;
  for (size_t i = b.size() - 15; i < b.size(); ++i) common += seen.count(b[i]) ? 1 : 0;
  EXPECT_GE(common, 12) << "of the second viewer's last 15 frames";

  // A new picture size: the group starts a new stream at that size, and both follow.
  screen.resize(480, 272);
  EXPECT_TRUE(waitUntil([&] {
    return first.viewer.decodedSize() == std::make_pair(480, 272) && second.viewer.decodedSize() == std::make_pair(480, 272);
  })) << first.viewer.decodedSize().first << " " << second.viewer.decodedSize().first;
  EXPECT_TRUE(first.decodes(10));
  EXPECT_TRUE(second.decodes(10));
  EXPECT_EQ(first.group(), second.group());
}

TEST_F(SharedEncodingTest, AKeyFrameRequestGivesTheGroupOneKeyFrame) {
  ScreenPusher screen(source_, 320, 240);
  Link first, second;
  first.connect(*factory_, track_);
  second.connect(*factory_, track_);
  ASSERT_TRUE(first.decodes(20));
  ASSERT_TRUE(second.decodes(20));
  ASSERT_EQ(first.group(), second.group());

  // Quiet: no key frames for a while.
  int keysA = 0, keysB = 0;
  ASSERT_TRUE(waitUntil([&] {
    keysA = first.viewer.keyFrames();
    keysB = second.viewer.keyFrames();
    std::this_thread::sleep_for(1500ms);
    return first.viewer.keyFrames() == keysA && second.viewer.keyFrames() == keysB;
  }, 20s));

  // Both decoders ask at once: one key frame, and both get it.
  ASSERT_TRUE(first.viewer.requestKeyFrame());
  ASSERT_TRUE(second.viewer.requestKeyFrame());
  EXPECT_TRUE(waitUntil([&] { return first.viewer.keyFrames() > keysA && second.viewer.keyFrames() > keysB; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(first.viewer.keyFrames(), keysA + 1);
  EXPECT_EQ(second.viewer.keyFrames(), keysB + 1);
  EXPECT_TRUE(first.decodes(10));
  EXPECT_TRUE(second.decodes(10));
}

TEST_F(SharedEncodingTest, AViewerWhoseEstimateDropsMovesToALowerTierAndBackWhenItRecovers) {
  ScreenPusher screen(source_, 320, 240);
  Link first, second;
  first.connect(*factory_, track_);
  second.connect(*factory_, track_);
  ASSERT_TRUE(first.decodes(10));
  ASSERT_TRUE(second.decodes(10));
  ASSERT_EQ(first.group(), second.group());
  const int64_t shared = first.group();

  // The second viewer's link can take 1 Mbit/s only: it gets an encoder of its own, starting with
  // a key frame, and keeps decoding; the first one stays where it was.
  const int keys = second.viewer.keyFrames();
  second.pc->setBitrate(300'000, 1'000'000, 1'000'000);
  ASSERT_TRUE(waitUntil([&] { return second.group() != shared; }, 5s));
  EXPECT_EQ(first.group(), shared);
  // (The sizes are those of each viewer's latest frame.)
  EXPECT_TRUE(waitUntil([&] { return first.stat("encoderGroupSize") == 1 && second.stat("encoderGroupSize") == 1; }, 5s));
  EXPECT_TRUE(second.decodes(20));
  EXPECT_GT(second.viewer.keyFrames(), keys);
  EXPECT_LE(second.stat("targetBitrate"), 1'000'000);
  EXPECT_TRUE(first.decodes(10));

  // Its link recovers: after a while it is back in the first viewer's group.
  second.pc->setBitrate(2'000'000, 15'000'000, 20'000'000);
  EXPECT_TRUE(waitUntil([&] { return second.group() == shared; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return first.stat("encoderGroupSize") == 2; }, 5s));
  EXPECT_TRUE(second.decodes(10));
}

TEST(EncoderGroupScale, StepsDownAtOnceAndUpWithAMargin) {
  struct Case {
    int64_t target;
    int current, expected;
  } cases[] = {
      {20'000'000, 100, 100}, {1'000'000, 100, 100}, {600'000, 100, 100},
      {599'000, 100, 75},     {300'000, 100, 50},    {150'000, 100, 33},  // down at once, as far as needed
      {650'000, 75, 75},      {725'000, 75, 100},                         // up only 20 % above the floor
      {400'000, 50, 50},      {425'000, 50, 75},     {5'000'000, 33, 100},
      {150'000, 33, 33},      {230'000, 33, 33},     {245'000, 33, 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncoderGroup::scaleFor(c.target, c.current), c.expected) << c.target << " at " << c.current << " %";
}

TEST_F(SharedEncodingTest, ASlowLinkGetsASmallerPictureThatKeepsMovingAndTheFullSizeBack) {
  ScreenPusher screen(source_, 640, 480);
  screen.setTextured(true);
  Link link;
  link.connect(*factory_, track_);
  ASSERT_TRUE(link.decodes(10));
  EXPECT_EQ(link.viewer.decodedSize(), std::make_pair(640, 480));

  // 250 kbit/s: half the size on each side, and the video keeps coming.
  link.pc->setBitrate(150'000, 250'000, 250'000);
  EXPECT_TRUE(waitUntil([&] { return link.viewer.decodedSize() == std::make_pair(320, 240); }, 10s));
  EXPECT_TRUE(link.decodes(20));
  EXPECT_EQ(link.stat("frameWidth"), 320);

  // The link recovers: the full size again.
  link.pc->setBitrate(150'000, 15'000'000, 20'000'000);
  EXPECT_TRUE(waitUntil([&] { return link.viewer.decodedSize() == std::make_pair(640, 480); }, 10s));
  EXPECT_TRUE(link.decodes(10));
}

TEST_F(SharedEncodingTest, AStillPictureRestsTheEncoderUntilItChangesOrAKeyFrameIsAsked) {
  ScreenPusher screen(source_, 320, 240);
  Link link;
  link.connect(*factory_, track_);
  ASSERT_TRUE(link.decodes(10));

  // Still: a few refinement frames, then no encoder call at all while the picture is re-sent.
  screen.setLevel(60);
  screen.setMoving(false);
  std::this_thread::sleep_for(1500ms);
  const double rested = link.stat("framesEncoded");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(link.stat("framesEncoded"), rested);
  EXPECT_NEAR(link.viewer.lastLuma(), screen.expectedLuma(), 6);

  // A key-frame request wakes it: one key frame of the still picture (and its refinements).
  const int keys = link.viewer.keyFrames();
  ASSERT_TRUE(link.viewer.requestKeyFrame());
  EXPECT_TRUE(waitUntil([&] { return link.viewer.keyFrames() > keys; }, 5s));
  EXPECT_GT(link.stat("framesEncoded"), rested);
  EXPECT_NEAR(link.viewer.lastLuma(), screen.expectedLuma(), 6);
  std::this_thread::sleep_for(1500ms);
  const double restedAgain = link.stat("framesEncoded");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(link.stat("framesEncoded"), restedAgain);

  // A change wakes it too, and the viewer shows the new picture.
  screen.setLevel(180);
  screen.setMoving(true);
  EXPECT_TRUE(link.decodes(10));
  EXPECT_GT(link.stat("framesEncoded"), restedAgain + 5);
  EXPECT_TRUE(waitUntil([&] { return std::abs(link.viewer.lastLuma() - screen.expectedLuma()) < 6; }, 5s))
      << link.viewer.lastLuma() << " shown, " << screen.expectedLuma() << " expected";
}

// How far a decoded luma plane is from the textured picture, on average (0..255).
double textureError(const std::vector<uint8_t>& plane, int width, int height, int level) {
  if (plane.size() != size_t(width) * size_t(height)) return 255;
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      sum += std::abs(double(plane[size_t(y) * width + x]) - (16 + 0.859 * ScreenPusher::textureAt(x, y, level)));
  return sum / (double(width) * height);
}

TEST_F(SharedEncodingTest, RefinementFramesSharpenAStillPicture) {
  ScreenPusher screen(source_, 320, 240);
  Link link;
  link.connect(*factory_, track_);
  // A narrow link: a picture that just changed comes out coarse.
  link.pc->setBitrate(300'000, 1'000'000, 1'000'000);
  ASSERT_TRUE(link.decodes(10));
  screen.setLevel(90);
  screen.setTextured(true);
  screen.setMoving(false);
  // The first picture of it: taken as soon as the viewer shows the new level.
  ASSERT_TRUE(waitUntil([&] { return std::abs(link.viewer.lastLuma() - (16 + 0.859 * (90 + 31.5))) < 6; }, 5s));
  const double first = textureError(link.viewer.lastLumaPlane(), 320, 240, 90);
  std::this_thread::sleep_for(2s);
  const double refined = textureError(link.viewer.lastLumaPlane(), 320, 240, 90);
  EXPECT_LT(refined, first * 0.7) << "first " << first << ", refined " << refined;
  EXPECT_LT(refined, 4) << "first " << first;
}

}  // namespace
}  // namespace td::rtc
