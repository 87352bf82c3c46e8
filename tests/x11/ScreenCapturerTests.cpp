#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <random>
#include <thread>

#include "Capture/ScreenCapturer.h"
#include "X11TestSupport.h"
#include "XvfbServer.h"
#include "platform/linux/X11ScreenGrabber.h"

namespace {

using namespace td;
using namespace td::test;
using namespace std::chrono_literals;

constexpr unsigned long kWhite = 0xffffff, kRed = 0xff0000, kBlack = 0;
constexpr int kWhiteY = 235, kBlackY = 16;  // BT.601 video range

TEST(ScreenCapturerSize, CapsWidthAndMakesSidesEven) {
  struct Case {
    int w, h, max, ew, eh;
  };
  const Case cases[] = {
      {3024, 1964, 2560, 2560, 1662},  // scaled: 1964 * 2560 / 3024 = 1662.7 → 1662
      {1920, 1080, 2560, 1920, 1080},  // smaller than the cap: pixel size
      {641, 481, 4096, 640, 480},      // odd sides lose one
      {1921, 1081, 1920, 1920, 1080},  // 1081 * 1920 / 1921 = 1080.4 → 1080
      {2000, 1083, 1000, 1000, 540},   // 541 → 540
      {1000, 1000, 1000, 1000, 1000},  // equal to the cap: unchanged
  };
  for (const auto& c : cases) {
    auto [w, h] = ScreenCapturer::pictureSize(c.w, c.h, c.max);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " max " << c.max;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " max " << c.max;
  }
}

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<XvfbServer>(640, 480);
    client = std::make_unique<XClient>();
  }
  void TearDown() override {
    client.reset();
    xvfb.reset();
  }
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<XClient> client;
};

TEST_F(ScreenCapturerTest, DeliversDrawnRectanglesOnlyWhenTheScreenChanges) {
  client->fill(0, 0, 640, 480, kBlack);
  client->fill(100, 50, 200, 100, kWhite);
  ScreenCapturer capturer(0, 4096, 30, false);
  FrameLog log;
  log.attach(capturer);
  testing::internal::CaptureStderr();
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("capturing display 0 (640x480 pt) at 640x480, 30 fps max"), std::string::npos) << err;
  EXPECT_EQ(capturer.displayBounds(), (Rect{0, 0, 640, 480}));

  auto first = log.frames()[0].buffer;
  EXPECT_EQ(first->format(), rtc::PixelFormat::I420);
  EXPECT_EQ(first->width(), 640);
  EXPECT_EQ(first->height(), 480);
  // Video-range luma: white 235, black 16; the rectangle's edges are where they were drawn.
  EXPECT_EQ(lumaAt(*first, 200, 100), kWhiteY);
  EXPECT_EQ(lumaAt(*first, 100, 50), kWhiteY);
  EXPECT_EQ(lumaAt(*first, 299, 149), kWhiteY);
  EXPECT_EQ(lumaAt(*first, 99, 50), kBlackY);
  EXPECT_EQ(lumaAt(*first, 300, 100), kBlackY);
  EXPECT_EQ(lumaAt(*first, 200, 150), kBlackY);
  EXPECT_EQ(lumaAt(*first, 10, 400), kBlackY);

  // A new rectangle arrives in a new picture (red: luma 16 + 0.299 * 219 ≈ 82).
  size_t before = log.size();
  client->fill(400, 300, 100, 80, kRed);
  auto next = log.waitForMatch(before, [](const rtc::PixelBuffer& b) { return lumaAt(b, 450, 340) > 60; }, 2s);
  ASSERT_TRUE(next);
  EXPECT_NEAR(lumaAt(*next, 450, 340), 82, 3);
  EXPECT_EQ(lumaAt(*next, 200, 100), kWhiteY);  // rows that did not change are still there

  // Wiping the first rectangle: it goes, the second one stays.
  before = log.size();
  client->fill(100, 50, 200, 100, kBlack);
  next = log.waitForMatch(before, [](const rtc::PixelBuffer& b) { return lumaAt(b, 200, 100) == kBlackY; }, 2s);
  ASSERT_TRUE(next);
  EXPECT_NEAR(lumaAt(*next, 450, 340), 82, 3);
  EXPECT_EQ(lumaAt(*next, 100, 50), kBlackY);
  capturer.stop();
}

TEST_F(ScreenCapturerTest, ScalesDownToTheMaximumWidth) {
  client->fill(0, 0, 640, 480, kBlack);
  client->fill(320, 240, 320, 240, kWhite);  // bottom-right quarter
  ScreenCapturer capturer(0, 320, 30, false);
  FrameLog log;
  log.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  auto b = log.frames()[0].buffer;
  EXPECT_EQ(b->width(), 320);
  EXPECT_EQ(b->height(), 240);
  EXPECT_EQ(lumaAt(*b, 240, 180), kWhiteY);
  EXPECT_EQ(lumaAt(*b, 80, 60), kBlackY);
  EXPECT_EQ(lumaAt(*b, 240, 60), kBlackY);
  EXPECT_EQ(capturer.displayBounds(), (Rect{0, 0, 640, 480}));  // bounds stay in points
  EXPECT_EQ(capturer.captureGeometry(), (CaptureGeometry{0, 0, 640, 480, 320, 240, true}));
}

TEST(ScreenCapturerOdd, OddScreenSidesAreMadeEven) {
  XvfbServer xvfb(641, 481);
  struct Case {
    int maxWidth, w, h;
  };
  for (auto c : {Case{4096, 640, 480}, Case{333, 332, 248}}) {
    ScreenCapturer capturer(0, c.maxWidth, 30, false);
    FrameLog log;
    log.attach(capturer);
    ASSERT_EQ(startAndWait(capturer), "");
    ASSERT_TRUE(log.waitFor(1));
    auto b = log.frames()[0].buffer;
    EXPECT_EQ(b->width(), c.w) << c.maxWidth;
    EXPECT_EQ(b->height(), c.h) << c.maxWidth;
  }
}

TEST_F(ScreenCapturerTest, StillScreenGivesOnlyIdleResends) {
  ScreenCapturer capturer(0, 4096, 60, false);
  FrameLog log;
  log.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  std::this_thread::sleep_for(2600ms);
  auto frames = log.frames();
  // About two re-sends a second (the first 400..650 ms after the picture), all of the one picture.
  EXPECT_GE(frames.size(), 1u + 3u);
  EXPECT_LE(frames.size(), 1u + 6u);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].source, frames[0].source);
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp + 400'000'000);  // a fresh time stamp
    EXPECT_LE(frames[i].receivedAt - frames[i].timestamp, 200'000'000);
  }
  // After stop nothing more arrives.
  capturer.stop();
  std::this_thread::sleep_for(100ms);
  size_t stopped = log.size();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log.size(), stopped);
}

TEST_F(ScreenCapturerTest, KeepsToTheFrameRate) {
  ScreenCapturer capturer(0, 4096, 10, false);
  FrameLog log;
  log.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  // Change the screen about 100 times a second for 1.5 s.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    client->fill(0, 0, 64, 64, (i & 1) ? kWhite : kRed);
    std::this_thread::sleep_for(10ms);
  }
  auto frames = log.frames();
  EXPECT_GE(frames.size(), 8u);   // it does follow the changes
  EXPECT_LE(frames.size(), 18u);  // at most 10 a second (plus the first picture)
}

// A consumer like the encoder thread: one slot for the newest picture, taken by a worker that
// holds it while it "encodes". A picture put into a full slot replaces one that was never seen.
class SlowConsumer {
 public:
  explicit SlowConsumer(std::chrono::milliseconds work) : work_(work), worker_([this] { run(); }) {}
  ~SlowConsumer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void attach(FrameSource& source) {
    source.onFrame = [this](const std::shared_ptr<rtc::PixelBuffer>& buffer, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (slot_) ++replaced_;
      slot_ = buffer;
      ++delivered_;
      cv_.notify_all();
    };
  }
  int delivered() { std::lock_guard<std::mutex> lock(mutex_); return delivered_; }
  int replaced() { std::lock_guard<std::mutex> lock(mutex_); return replaced_; }
  int consumed() { std::lock_guard<std::mutex> lock(mutex_); return consumed_; }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || slot_; });
      if (stopping_) return;
      auto picture = std::move(slot_);
      slot_.reset();
      lock.unlock();
      std::this_thread::sleep_for(work_);
      picture.reset();
      lock.lock();
      ++consumed_;
    }
  }
  std::chrono::milliseconds work_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PixelBuffer> slot_;
  int delivered_ = 0, replaced_ = 0, consumed_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

TEST_F(ScreenCapturerTest, WaitsForABusyConsumerInsteadOfReplacingUnseenPictures) {
  // The screen changes 100 times a second; the consumer manages about 30 pictures a second.
  ScreenCapturer capturer(0, 4096, 60, false);
  SlowConsumer consumer(30ms);
  consumer.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    client->fill(0, 0, 64, 64, (i & 1) ? kWhite : kRed);
    std::this_thread::sleep_for(10ms);
  }
  capturer.stop();
  std::this_thread::sleep_for(100ms);
  // Pictures keep coming at the consumer's pace, one waiting while one is worked on; taking them at
  // the screen's pace would replace about one in two unseen.
  EXPECT_GE(consumer.consumed(), 10) << consumer.delivered() << " delivered";
  EXPECT_LE(consumer.replaced(), 3) << consumer.delivered() << " delivered, " << consumer.consumed() << " consumed";
}

TEST_F(ScreenCapturerTest, DisplayOutOfRangeFailsWithItsText) {
  for (int index : {1, 2, -1}) {
    ScreenCapturer capturer(index, 4096, 30, false);
    EXPECT_EQ(startAndWait(capturer), "display " + std::to_string(index) + " not found (1 displays)");
  }
}

TEST_F(ScreenCapturerTest, MonitorsAreDisplaysWithTheirBounds) {
  client->fill(0, 0, 640, 480, kBlack);
  client->fill(400, 200, 100, 100, kWhite);
  client->setMonitors({Rect{0, 0, 300, 480}, Rect{300, 100, 340, 300}});

  ScreenCapturer first(0, 4096, 30, false);
  ASSERT_EQ(startAndWait(first), "");
  EXPECT_EQ(first.displayBounds(), (Rect{0, 0, 300, 480}));
  first.stop();

  ScreenCapturer second(1, 4096, 30, false);
  FrameLog log;
  log.attach(second);
  ASSERT_EQ(startAndWait(second), "");
  EXPECT_EQ(second.displayBounds(), (Rect{300, 100, 340, 300}));
  EXPECT_EQ(second.captureGeometry(), (CaptureGeometry{300, 100, 340, 300, 340, 300, false}));
  ASSERT_TRUE(log.waitFor(1));
  auto b = log.frames()[0].buffer;
  EXPECT_EQ(b->width(), 340);
  EXPECT_EQ(b->height(), 300);
  // The white square at (400, 200) global is at (100, 100) in the second display.
  EXPECT_EQ(lumaAt(*b, 100, 100), kWhiteY);
  EXPECT_EQ(lumaAt(*b, 99, 100), kBlackY);
  EXPECT_EQ(lumaAt(*b, 150, 150), kWhiteY);
  EXPECT_EQ(lumaAt(*b, 200, 150), kBlackY);

  ScreenCapturer third(2, 4096, 30, false);
  EXPECT_EQ(startAndWait(third), "display 2 not found (2 displays)");
}

TEST_F(ScreenCapturerTest, StartsAgainAfterStop) {
  ScreenCapturer capturer(0, 4096, 30, false);
  FrameLog log;
  log.attach(capturer);
  for (int round = 0; round < 3; ++round) {
    size_t before = log.size();
    ASSERT_EQ(startAndWait(capturer), "") << round;
    ASSERT_TRUE(log.waitFor(before + 1)) << round;
    capturer.stop();
  }
}

TEST_F(ScreenCapturerTest, DrawsTheCursorOnlyWhenAsked) {
  client->fill(0, 0, 640, 480, kBlack);
  XWarpPointer(client->display(), None, client->root(), 0, 0, 0, 0, 320, 240);
  XSync(client->display(), False);
  auto brightPixels = [](const rtc::PixelBuffer& b) {
    int n = 0;
    for (int y = 200; y < 280; ++y)
      for (int x = 280; x < 360; ++x) n += lumaAt(b, x, y) > 128;
    return n;
  };
  for (bool shows : {false, true}) {
    ScreenCapturer capturer(0, 4096, 30, shows);
    FrameLog log;
    log.attach(capturer);
    ASSERT_EQ(startAndWait(capturer), "");
    ASSERT_TRUE(log.waitFor(1));
    int bright = brightPixels(*log.frames()[0].buffer);
    if (shows)
      EXPECT_GT(bright, 5);  // the server's default cursor has white parts
    else
      EXPECT_EQ(bright, 0);
    if (shows) {
      // Moving the pointer alone gives a new picture.
      size_t before = log.size();
      XWarpPointer(client->display(), None, client->root(), 0, 0, 0, 0, 100, 100);
      XSync(client->display(), False);
      EXPECT_TRUE(log.waitForMatch(before, [&](const rtc::PixelBuffer& b) { return brightPixels(b) == 0; }, 2s));
      // So does motion from an input device (here XTest's, as the input injector posts it).
      before = log.size();
      XTestFakeMotionEvent(client->display(), -1, 320, 240, CurrentTime);
      XSync(client->display(), False);
      EXPECT_TRUE(log.waitForMatch(before, [&](const rtc::PixelBuffer& b) { return brightPixels(b) > 5; }, 2s));
    }
    capturer.stop();
  }
}

TEST_F(ScreenCapturerTest, ReportsALostConnectionOnce) {
  ScreenCapturer capturer(0, 4096, 30, false);
  FrameLog log;
  log.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  testing::internal::CaptureStderr();
  client.reset();
  xvfb->stop();
  std::this_thread::sleep_for(700ms);
  capturer.stop();
  std::string err = testing::internal::GetCapturedStderr();
  auto at = err.find("screen capture stopped: the connection to X display");
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("screen capture stopped", at + 1), std::string::npos) << err;
}

TEST(ScreenCapturerNoDisplay, FailsToStartWithAClearError) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  {
    ScreenCapturer capturer(0, 4096, 30, false);
    EXPECT_EQ(startAndWait(capturer), "no X display (DISPLAY is not set)");
    EXPECT_EQ(capturer.probe().value().description, "no X display (DISPLAY is not set)");
  }
  setenv("DISPLAY", ":9999", 1);
  {
    ScreenCapturer capturer(0, 4096, 30, false);
    EXPECT_EQ(startAndWait(capturer), "cannot open X display \":9999\"");
    EXPECT_EQ(capturer.probe().value().description, "cannot open X display \":9999\"");
  }
  if (saved) setenv("DISPLAY", keep.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace

namespace {
// A client that draws in two steps with a short pause between (a terminal erasing its cursor, then
// drawing the echoed character): the second step's picture arrives soon, well before the idle
// re-send could carry it, however the pause falls against the capturer's own work.
TEST_F(ScreenCapturerTest, ASecondDrawingStepIsNotLeftForTheIdleResend) {
  for (bool shows : {false, true}) {
    SCOPED_TRACE(shows ? "cursor drawn" : "no cursor");
    client->fill(0, 0, 640, 480, kBlack);
    ScreenCapturer capturer(0, 4096, 60, shows);
    FrameLog log;
    log.attach(capturer);
    ASSERT_EQ(startAndWait(capturer), "");
    ASSERT_TRUE(log.waitFor(1));
    int late = 0;
    for (int round = 0; round < 24; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
      const int x = 20 + (round % 12) * 50, y = 300 + (round / 12) * 60;
      const unsigned long colour = round % 2 ? kWhite : kRed;
      size_t before = log.size();
      client->fill(x, 40, 30, 30, colour);  // step one
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 400 * (round % 8)));
      client->fill(x, y, 30, 30, colour);  // step two
      const int want = colour == kWhite ? kWhiteY : 82;
      if (!log.waitForMatch(before, [&](const rtc::PixelBuffer& b) { return std::abs(lumaAt(b, x + 15, y + 15) - want) <= 3; },
                            300ms))
        ++late;
    }
    EXPECT_EQ(late, 0);
    capturer.stop();
  }
}
}  // namespace

namespace td::platform {
// Areas in failure messages as x,y WxH.
void PrintTo(const PixelRect& r, std::ostream* os) {
  *os << r.x << "," << r.y << " " << r.width << "x" << r.height;
}
}  // namespace td::platform

namespace {

using namespace td;
using namespace td::test;
using namespace std::chrono_literals;

platform::PixelRect firstMonitor(platform::ScreenGrabber& grabber) {
  auto displays = grabber.displays();
  if (displays.empty()) return {};
  const Rect b = displays[0].bounds;
  return {int(b.x), int(b.y), int(b.width), int(b.height)};
}

// The grabber cuts its area to the screen as the server has it when begin() runs, not as Xlib
// last heard of it (that follows only once process() has read the notices), and every picture
// carries the area it really holds. The monitor list is always the server's current one: an area
// planned from it and an image cut to an older, smaller screen once disagreed, and the picture was
// read past the image's end.
TEST(X11ScreenGrabberGeometry, AreaIsCutToTheScreenAsItIsNowAndEveryPictureCarriesIt) {
  XvfbServer xvfb(1280, 720);
  ASSERT_TRUE(addMode(1024, 576));
  ASSERT_TRUE(addMode(1152, 648));
  XClient client;
  auto connection = platform::X11Connection::open();
  Display* grabberDisplay = connection->display();
  platform::X11ScreenGrabber grabber(std::move(connection));

  // At 1024x576, with the notices read: Xlib's screen size is 1024x576.
  ASSERT_TRUE(switchMode(1024, 576));
  EXPECT_EQ(grabber.begin(firstMonitor(grabber), false), (platform::PixelRect{0, 0, 1024, 576}));
  for (auto until = std::chrono::steady_clock::now() + 3s;
       DisplayWidth(grabberDisplay, 0) != 1024 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    grabber.process();
  ASSERT_EQ(DisplayWidth(grabberDisplay, 0), 1024);

  // The screen grows before the grabber has read that notice.
  ASSERT_TRUE(switchMode(1152, 648));
  client.fill(0, 0, 1152, 648, kBlack);
  client.fill(1100, 600, 52, 48, kRed);
  ASSERT_EQ(DisplayWidth(grabberDisplay, 0), 1024) << "Xlib's idea of the size was meant to be behind here";
  const platform::PixelRect grown = firstMonitor(grabber);
  ASSERT_EQ(grown, (platform::PixelRect{0, 0, 1152, 648}));
  EXPECT_EQ(grabber.begin(grown, false), grown);
  platform::GrabbedImage image = grabber.grab();
  ASSERT_TRUE(image);
  EXPECT_EQ(image.area, grown);
  ASSERT_TRUE(image.holds(1152, 648));
  const uint8_t* corner = image.bgra + size_t(647) * size_t(image.stride) + size_t(1151) * 4;  // B, G, R
  EXPECT_EQ(corner[2], 0xff);
  EXPECT_EQ(corner[0], 0);
  const uint8_t* inside = image.bgra + size_t(300) * size_t(image.stride) + size_t(1100) * 4;
  EXPECT_EQ(inside[2], 0);

  // The screen shrinks between begin() and the grab: the grab fails rather than hand on pixels
  // that are gone, and counts as a display change.
  EXPECT_EQ(grabber.begin(grown, false), grown);
  ASSERT_TRUE(switchMode(1024, 576));
  while (grabber.takeDisplayChange()) {
  }
  EXPECT_FALSE(grabber.grab());
  EXPECT_TRUE(grabber.takeDisplayChange());
  // Begun again for the old area, it grabs what is left of it on the screen, and says so.
  const platform::PixelRect shrunk{0, 0, 1024, 576};
  EXPECT_EQ(firstMonitor(grabber), shrunk);
  EXPECT_EQ(grabber.begin(grown, false), shrunk);
  image = grabber.grab();
  ASSERT_TRUE(image);
  EXPECT_EQ(image.area, shrunk);

  // An area reaching past the screen's edge is cut, and begin() says to what.
  const platform::PixelRect cut{512, 288, 512, 288};
  EXPECT_EQ(grabber.begin({512, 288, 1024, 576}, false), cut);
  image = grabber.grab();
  ASSERT_TRUE(image);
  EXPECT_EQ(image.area, cut);
}

// Storms of screen size changes under a running capture, each 20 mode changes in about 2 s, with
// the pointer drawn and some sizes scaled down: the capturer never hands on a picture of a size
// that is not one of the screen's, and after each storm it delivers the final size.
TEST(ScreenCapturerResize, FollowsStormsOfSizeChangesToTheFinalSize) {
  XvfbServer xvfb(1280, 720);
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1280, 720}, {1152, 648}, {1024, 576}, {800, 600}, {960, 540}, {1100, 700}};
  for (const Size& s : sizes) {
    if (s.width == 1280) continue;  // the start size has its mode
    ASSERT_TRUE(addMode(s.width, s.height)) << s.width;
  }
  constexpr int kMaxWidth = 1100;
  auto picture = [](const Size& s) { return ScreenCapturer::pictureSize(s.width, s.height, kMaxWidth); };

  ScreenCapturer capturer(0, kMaxWidth, 60, true);
  FrameLog log;
  log.attach(capturer);
  ASSERT_EQ(startAndWait(capturer), "");
  ASSERT_TRUE(log.waitFor(1));
  std::mt19937 random(11);
  for (int storm = 0; storm < 3; ++storm) {
    SCOPED_TRACE("storm " + std::to_string(storm));
    Size last = sizes[0];
    const auto start = std::chrono::steady_clock::now();
    for (int change = 0; change < 20; ++change) {
      last = sizes[random() % std::size(sizes)];
      ASSERT_TRUE(switchMode(last.width, last.height));
      std::this_thread::sleep_until(start + change * 100ms);
    }
    // Capture settles on the final size (sizes that share a picture size differ here), and
    // pictures of it arrive.
    const std::pair<int, int> want = picture(last);
    const CaptureGeometry geometry{0, 0, last.width, last.height, want.first, want.second, want.first < last.width};
    for (auto until = std::chrono::steady_clock::now() + 5s;
         capturer.captureGeometry() != geometry && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(capturer.captureGeometry(), geometry) << "for a " << last.width << "x" << last.height << " screen";
    const size_t before = log.size();
    EXPECT_TRUE(log.waitForMatch(
        before, [&](const rtc::PixelBuffer& b) { return std::pair{b.width(), b.height()} == want; }, 5s))
        << "no picture of " << want.first << "x" << want.second;
  }
  capturer.stop();
  for (const Frame& f : log.frames()) {
    const std::pair<int, int> got{f.buffer->width(), f.buffer->height()};
    EXPECT_TRUE(std::any_of(std::begin(sizes), std::end(sizes), [&](const Size& s) { return picture(s) == got; }))
        << got.first << "x" << got.second;
  }
}

}  // namespace
