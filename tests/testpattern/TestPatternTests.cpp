// The test pattern: pixels of rendered frames, the text state driven by input events, and the
// source's timer, pool and input path.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Capture/TestPatternRenderer.h"
#include "Capture/TestPatternSource.h"

using namespace std::chrono_literals;
using td::InputEvent;
using td::TestPatternRenderer;
using td::rtc::PixelBuffer;
using td::rtc::PixelBufferPool;
using td::rtc::PixelFormat;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb pixel(const PixelBuffer& buf, int x, int y) {
  const uint8_t* p = buf.data(0) + size_t(y) * size_t(buf.stride(0)) + size_t(x) * 4;
  return {p[2], p[1], p[0]};
}

bool near(Rgb a, Rgb b, int tol = 3) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::string str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Expected colours: sRGB components × 255; the bar is 85 % over the background.
const Rgb kBackground{20, 26, 36};
const Rgb kBar{int(std::lround((0.85 * 0.33 + 0.15 * 0.08) * 255)), int(std::lround((0.85 * 0.62 + 0.15 * 0.10) * 255)),
               int(std::lround((0.85 * 1.0 + 0.15 * 0.14) * 255))};
const Rgb kGreen{77, 255, 128};
const Rgb kRed{255, 77, 77};

InputEvent ev(std::string t) {
  InputEvent e;
  e.t = std::move(t);
  return e;
}
InputEvent at(std::string t, double x, double y) {
  InputEvent e = ev(std::move(t));
  e.x = x;
  e.y = y;
  return e;
}
InputEvent button(std::string t, int64_t b, std::optional<double> x = {}, std::optional<double> y = {}) {
  InputEvent e = ev(std::move(t));
  e.b = b;
  e.x = x;
  e.y = y;
  return e;
}
InputEvent key(std::string t, std::string code) {
  InputEvent e = ev(std::move(t));
  e.code = std::move(code);
  return e;
}
InputEvent wheel(std::optional<double> dx, std::optional<double> dy) {
  InputEvent e = ev("wh");
  e.dx = dx;
  e.dy = dy;
  return e;
}

// Where a colour appears in the picture: pixel count and centroid.
struct Blob {
  int count = 0;
  double cx = 0, cy = 0;
};
Blob find(const PixelBuffer& buf, Rgb colour, int tol = 3) {
  Blob b;
  for (int y = 0; y < buf.height(); ++y)
    for (int x = 0; x < buf.width(); ++x)
      if (near(pixel(buf, x, y), colour, tol)) {
        ++b.count;
        b.cx += x + 0.5;
        b.cy += y + 0.5;
      }
  if (b.count) b.cx /= b.count, b.cy /= b.count;
  return b;
}

class Renderer : public ::testing::Test {
 protected:
  std::shared_ptr<PixelBufferPool> pool =
      PixelBufferPool::create(PixelFormat::BGRA, TestPatternRenderer::width, TestPatternRenderer::height);
  TestPatternRenderer r;

  std::shared_ptr<PixelBuffer> render() {
    auto buf = pool->acquire();
    EXPECT_TRUE(r.render(*buf));
    return buf;
  }
};

}  // namespace

// Row 700 crosses no grid line and no text: only background and bar.
TEST_F(Renderer, BarMovesEightPixelsPerFrameAndWrapsEvery160) {
  auto first = render();
  EXPECT_EQ(r.frame(), 1);
  for (int x : {8, 20, 31}) EXPECT_TRUE(near(pixel(*first, x, 700), kBar)) << x << " " << str(pixel(*first, x, 700));
  for (int x : {0, 7, 32, 600}) EXPECT_TRUE(near(pixel(*first, x, 700), kBackground)) << x << " " << str(pixel(*first, x, 700));
  // Full height.
  EXPECT_TRUE(near(pixel(*first, 10, 0), kBar));
  EXPECT_TRUE(near(pixel(*first, 10, 719), kBar));

  std::shared_ptr<PixelBuffer> buf;
  for (int i = 2; i <= 160; ++i) {
    buf = render();
    if (i == 159) {  // x = 1272: clipped at the right edge, not wrapped to the left
      EXPECT_TRUE(near(pixel(*buf, 1279, 700), kBar));
      EXPECT_TRUE(near(pixel(*buf, 1271, 700), kBackground));
      EXPECT_TRUE(near(pixel(*buf, 0, 700), kBackground));
    }
  }
  EXPECT_EQ(r.frame(), 160);
  for (int x : {0, 23}) EXPECT_TRUE(near(pixel(*buf, x, 700), kBar)) << x;
  EXPECT_TRUE(near(pixel(*buf, 24, 700), kBackground));
}

TEST_F(Renderer, GridLinesAndText) {
  auto buf = render();
  // A vertical grid line at x = 128 covers half of columns 127 and 128: slightly lighter than the
  // background there, untouched at column 126.
  Rgb line = pixel(*buf, 128, 700), beside = pixel(*buf, 126, 700);
  EXPECT_TRUE(near(beside, kBackground));
  EXPECT_GT(line.g, kBackground.g);
  EXPECT_LT(line.g, kBackground.g + 15);
  // Horizontal lines at y = 72 .. 648 in steps of 72.
  EXPECT_GT(pixel(*buf, 1000, 648).g, kBackground.g);
  EXPECT_TRUE(near(pixel(*buf, 1000, 646), kBackground));
  // White text starts at x = 48 in the band of the first line (baseline 80, 40 px font) and not
  // to the left of it.
  int bright = 0, leftOfText = 0;
  for (int y = 45; y < 90; ++y)
    for (int x = 0; x < 600; ++x)
      if (pixel(*buf, x, y).r > 200 && pixel(*buf, x, y).b > 200) (x < 46 ? leftOfText : bright)++;
  EXPECT_GT(bright, 200);
  EXPECT_EQ(leftOfText, 0);
  // Nothing of the text below the fifth line's band.
  EXPECT_TRUE(find(*buf, Rgb{255, 255, 255}, 60).cy < 300);
}

TEST_F(Renderer, GreenDiscWhileAButtonIsHeldRedOtherwise) {
  auto none = render();
  EXPECT_EQ(find(*none, kGreen).count, 0);
  EXPECT_EQ(find(*none, kRed).count, 0);

  r.apply(button("md", 0, 0.5, 0.25));
  auto pressed = render();
  Blob g = find(*pressed, kGreen);
  EXPECT_NEAR(g.cx, 640, 0.5);
  EXPECT_NEAR(g.cy, 180, 0.5);
  EXPECT_NEAR(g.count, M_PI * 18 * 18, 80);
  EXPECT_TRUE(near(pixel(*pressed, 640, 180), kGreen));
  EXPECT_FALSE(near(pixel(*pressed, 640 + 20, 180), kGreen));

  r.apply(button("mu", 0));
  r.apply(at("mm", 0.25, 0.75));
  auto released = render();
  EXPECT_EQ(find(*released, kGreen).count, 0);
  Blob red = find(*released, kRed);
  EXPECT_NEAR(red.cx, 320, 0.5);
  EXPECT_NEAR(red.cy, 540, 0.5);
  EXPECT_NEAR(red.count, M_PI * 10 * 10, 40);

  // Positions are not clamped: a pointer outside the picture draws nothing inside it.
  r.apply(at("mm", 1.5, -0.5));
  auto outside = render();
  EXPECT_EQ(find(*outside, kRed).count, 0);
}

TEST_F(Renderer, TextStateFollowsInput) {
  auto l = r.lines();
  EXPECT_EQ(l[0], "tdhost test pattern");
  EXPECT_TRUE(l[1].starts_with("frame 0   ")) << l[1];
  EXPECT_EQ(l[2], "pointer -   buttons -");
  EXPECT_EQ(l[3], "last key -   held -");
  EXPECT_EQ(l[4], "scroll 0, 0");

  struct Step {
    InputEvent event;
    std::string pointerLine, keyLine, scrollLine;
  } steps[] = {
      {ev("mm"), "pointer -   buttons -", "last key -   held -", "scroll 0, 0"},  // no position: nothing
      {button("md", 0, 0.5, 0.25), "pointer 0.500, 0.250   buttons 0", "last key -   held -", "scroll 0, 0"},
      {button("md", 2), "pointer 0.500, 0.250   buttons 0,2", "last key -   held -", "scroll 0, 0"},
      {button("mu", 0), "pointer 0.500, 0.250   buttons 2", "last key -   held -", "scroll 0, 0"},
      {button("md", 10), "pointer 0.500, 0.250   buttons 2,10", "last key -   held -", "scroll 0, 0"},
      {ev("md"), "pointer 0.500, 0.250   buttons 2,10", "last key -   held -", "scroll 0, 0"},  // no b
      {button("mu", 2), "pointer 0.500, 0.250   buttons 10", "last key -   held -", "scroll 0, 0"},
      {button("mu", 10), "pointer 0.500, 0.250   buttons -", "last key -   held -", "scroll 0, 0"},
      {key("kd", "ShiftLeft"), "pointer 0.500, 0.250   buttons -", "last key ShiftLeft   held ShiftLeft", "scroll 0, 0"},
      {key("kd", "KeyA"), "pointer 0.500, 0.250   buttons -", "last key KeyA   held KeyA ShiftLeft", "scroll 0, 0"},
      {ev("kd"), "pointer 0.500, 0.250   buttons -", "last key KeyA   held KeyA ShiftLeft", "scroll 0, 0"},
      {key("ku", "KeyA"), "pointer 0.500, 0.250   buttons -", "last key KeyA   held ShiftLeft", "scroll 0, 0"},
      {key("ku", "ShiftLeft"), "pointer 0.500, 0.250   buttons -", "last key KeyA   held -", "scroll 0, 0"},
      {wheel({}, 10.4), "pointer 0.500, 0.250   buttons -", "last key KeyA   held -", "scroll 0, 10"},
      {wheel({}, 10.4), "pointer 0.500, 0.250   buttons -", "last key KeyA   held -", "scroll 0, 21"},
      {wheel(-3, {}), "pointer 0.500, 0.250   buttons -", "last key KeyA   held -", "scroll -3, 21"},
      {[] { auto e = wheel(1, 1); e.x = 0.1; e.y = 0.9; return e; }(),
       "pointer 0.100, 0.900   buttons -", "last key KeyA   held -", "scroll -2, 22"},
      {[] { auto e = ev("mm"); e.x = 0.7; return e; }(),  // only x: no position
       "pointer 0.100, 0.900   buttons -", "last key KeyA   held -", "scroll -2, 22"},
      {[] { auto e = key("zz", "KeyB"); e.x = 2; e.y = -1; return e; }(),  // unknown kind still moves
       "pointer 2.000, -1.000   buttons -", "last key KeyA   held -", "scroll -2, 22"},
      // Characters: a key with the text the viewer's layout gave, and committed text.
      {[] { auto e = key("kd", "KeyQ"); e.key = "@"; return e; }(),
       "pointer 2.000, -1.000   buttons -", "last key KeyQ @   held KeyQ", "scroll -2, 22"},
      {[] { auto e = ev("tx"); e.text = "\u00e9t\u00e9"; return e; }(),
       "pointer 2.000, -1.000   buttons -", "last key \"\u00e9t\u00e9\"   held KeyQ", "scroll -2, 22"},
      {ev("tx"), "pointer 2.000, -1.000   buttons -", "last key \"\u00e9t\u00e9\"   held KeyQ", "scroll -2, 22"},  // no text
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    r.apply(steps[i].event);
    l = r.lines();
    EXPECT_EQ(l[2], steps[i].pointerLine);
    EXPECT_EQ(l[3], steps[i].keyLine);
    EXPECT_EQ(l[4], steps[i].scrollLine);
  }
  render();
  EXPECT_TRUE(r.lines()[1].starts_with("frame 1   ")) << r.lines()[1];
  // "frame N   HH:mm:ss.SSS"
  EXPECT_EQ(r.lines()[1].size(), std::string("frame 1   00:00:00.000").size());
}

TEST_F(Renderer, RefusesABufferOfAnotherShape) {
  auto small = PixelBufferPool::create(PixelFormat::BGRA, 640, 360)->acquire();
  auto i420 = PixelBufferPool::create(PixelFormat::I420, 1280, 720)->acquire();
  EXPECT_FALSE(r.render(*small));
  EXPECT_FALSE(r.render(*i420));
  EXPECT_EQ(r.frame(), 0);
}

// ---- the source: timer, pool, callback thread, input path, stop and start ----

namespace {
struct FrameLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<PixelBuffer>> held;  // a few kept to inspect
  std::set<const uint8_t*> memory;
  std::vector<int64_t> stamps;
  std::set<std::string> threads;
  int count = 0;

  void add(const std::shared_ptr<PixelBuffer>& b, int64_t ns) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard l(m);
    ++count;
    stamps.push_back(ns);
    memory.insert(b->data(0));
    threads.insert(name);
    held.push_back(b);
    if (held.size() > 2) held.erase(held.begin());
    cv.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return count >= n; });
  }
};
}  // namespace

TEST(TestPatternSource, StreamsPooledFramesOnItsQueueAndDrawsInput) {
  auto source = td::TestPatternSource::create();
  EXPECT_EQ(source->displayBounds(), (td::Rect{0, 0, 1280, 720}));
  FrameLog log;
  source->onFrame = [&](const std::shared_ptr<PixelBuffer>& b, int64_t ns) { log.add(b, ns); };
  std::atomic<int> started{0};
  std::string startError = "not called";
  source->start([&](std::string e) {
    startError = e;
    started = 1;
  });
  ASSERT_TRUE(log.waitFor(20));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(startError, "");

  // Input from another thread appears on a later frame.
  std::thread([&] { source->handle(button("md", 0, 0.5, 0.25)); }).join();
  int seen = log.count;
  ASSERT_TRUE(log.waitFor(seen + 3));
  {
    std::lock_guard l(log.m);
    Blob g = find(*log.held.back(), kGreen);
    EXPECT_NEAR(g.cx, 640, 0.5);
    EXPECT_NEAR(g.cy, 180, 0.5);
    EXPECT_EQ(log.held.back()->width(), 1280);
    EXPECT_EQ(log.held.back()->height(), 720);
    EXPECT_EQ(log.held.back()->format(), PixelFormat::BGRA);
    EXPECT_EQ(log.threads, std::set<std::string>{"tdhost.testpatt"});  // thread names hold 15 characters
    for (size_t i = 1; i < log.stamps.size(); ++i) EXPECT_GT(log.stamps[i], log.stamps[i - 1]);
    // Buffers are recycled by the pool, not allocated per frame.
    EXPECT_LT(log.memory.size(), size_t(log.count));
  }

  source->stop();
  int atStop = log.count;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(log.count, atStop);

  // The picture's state survives stop and start: the disc is still there.
  source->start(nullptr);
  ASSERT_TRUE(log.waitFor(atStop + 2));
  {
    std::lock_guard l(log.m);
    EXPECT_GT(find(*log.held.back(), kGreen).count, 900);
  }
  source->stop();
}

TEST(TestPatternSource, DroppingTheLastReferenceWhileRunningIsSafe) {
  for (int i = 0; i < 5; ++i) {
    auto source = td::TestPatternSource::create();
    std::weak_ptr<td::TestPatternSource> weak = source;
    FrameLog log;
    // The frame callback holds a strong reference for a moment on the queue, so the last reference
    // may well be released there.
    source->onFrame = [&log, weak](const std::shared_ptr<PixelBuffer>& b, int64_t ns) {
      auto keep = weak.lock();
      log.add(b, ns);
      std::this_thread::sleep_for(2ms);
    };
    source->start(nullptr);
    ASSERT_TRUE(log.waitFor(2));
    source->handle(at("mm", 0.1, 0.1));
    source.reset();
    for (int k = 0; k < 100 && !weak.expired(); ++k) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    int after = log.count;
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(log.count, after);
  }
}
