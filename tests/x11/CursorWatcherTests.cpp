#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "Capture/CursorWatcher.h"
#include "TDCore/MainQueue.h"
#include "XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#undef CursorShape  // X.h's constant hides the message type

namespace {

using namespace td;
using namespace std::chrono_literals;

// Runs the main queue (the test's own thread) for a while.
void runMainQueue(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

struct PngSize {
  int width = 0, height = 0;
};
PngSize pngSize(const std::string& base64) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &length);
  struct Reader {
    const guchar* data;
    gsize left;
  } reader{bytes, length};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int n) {
        auto* r = static_cast<Reader*>(closure);
        if (n > r->left) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->data, n, out);
        r->data += n;
        r->left -= n;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  PngSize size{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  cairo_surface_destroy(s);
  g_free(bytes);
  return size;
}

class CursorWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::adoptCurrentThread();
    xvfb = std::make_unique<test::XvfbServer>(640, 480);
    display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display, window);
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 200, 200);
    XSync(display, False);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    xvfb.reset();
  }
  void define(Cursor cursor) {
    XDefineCursor(display, window, cursor);
    XSync(display, False);
  }
  // A 16×16 cursor from one bitmap, with the given hot spot.
  Cursor bitmapCursor(unsigned hx, unsigned hy) {
    static const unsigned char bits[32] = {0xff, 0xff, 0x01, 0x80, 0xfd, 0xbf, 0x05, 0xa0, 0xf5, 0xaf, 0x15, 0xa8,
                                           0xd5, 0xab, 0x55, 0xaa, 0x55, 0xaa, 0xd5, 0xab, 0x15, 0xa8, 0xf5, 0xaf,
                                           0x05, 0xa0, 0xfd, 0xbf, 0x01, 0x80, 0xff, 0xff};
    Pixmap source = XCreateBitmapFromData(display, window, reinterpret_cast<const char*>(bits), 16, 16);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xffff;
    Cursor c = XCreatePixmapCursor(display, source, source, &black, &white, hx, hy);
    XFreePixmap(display, source);
    return c;
  }

  std::unique_ptr<test::XvfbServer> xvfb;
  Display* display = nullptr;
  Window window = 0;
};

TEST_F(CursorWatcherTest, OneShapePerChange) {
  double width = 640;
  CursorWatcher watcher([&] { return width; });
  std::vector<CursorShape> shapes;
  watcher.onChange = [&](const CursorShape& s) { shapes.push_back(s); };
  define(XCreateFontCursor(display, XC_crosshair));
  watcher.start();
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 1u);  // the first poll gives a shape; an unchanged cursor no more
  EXPECT_EQ(shapes[0].sw, 640);
  EXPECT_EQ(watcher.current(), shapes[0]);

  define(XCreateFontCursor(display, XC_hand2));
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_NE(shapes[1].png, shapes[0].png);

  // The same picture with another hot spot is a new shape; an identical cursor object is not.
  define(bitmapCursor(1, 1));
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[2].hx, 1);
  EXPECT_EQ(shapes[2].hy, 1);
  EXPECT_EQ(shapes[2].w, 16);
  EXPECT_EQ(shapes[2].h, 16);
  PngSize size = pngSize(shapes[2].png);
  EXPECT_EQ(size.width, 32);
  EXPECT_EQ(size.height, 32);

  define(bitmapCursor(7, 9));
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[3].png, shapes[2].png);
  EXPECT_EQ(shapes[3].hx, 7);
  EXPECT_EQ(shapes[3].hy, 9);

  define(bitmapCursor(7, 9));
  runMainQueue(300ms);
  EXPECT_EQ(shapes.size(), 4u);

  // Stop and start with the cursor unchanged: nothing new, the last shape is still current.
  watcher.stop();
  define(bitmapCursor(2, 3));
  runMainQueue(200ms);
  EXPECT_EQ(shapes.size(), 4u);  // not polling while stopped
  define(bitmapCursor(7, 9));
  watcher.start();
  runMainQueue(300ms);
  EXPECT_EQ(shapes.size(), 4u);
  EXPECT_EQ(watcher.current(), shapes[3]);

  // A new display width (the screen changed size) sends the same shape again with it; a width
  // of 0 is sent as 1.
  width = 0;
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 5u);
  EXPECT_EQ(shapes[4].sw, 1);
  EXPECT_EQ(shapes[4].png, shapes[3].png);
  EXPECT_EQ(watcher.current(), shapes[4]);
  define(bitmapCursor(2, 3));
  runMainQueue(300ms);
  ASSERT_EQ(shapes.size(), 6u);
  EXPECT_EQ(shapes[5].sw, 1);
}

// The pointer's position in picture pixels: following real XTest motion, coalesced while it
// moves, silent while it is still, hidden off the captured area, and worked out again when the
// captured area changes without any motion.
TEST_F(CursorWatcherTest, PositionFollowsThePointer) {
  // The captured area is the screen's top-left quarter, scaled down to half its size.
  std::optional<CaptureGeometry> geometry = CaptureGeometry{0, 0, 320, 240, 160, 120, true};
  CursorWatcher watcher([] { return 320.0; });
  watcher.captureGeometry = [&] { return geometry; };
  watcher.moveInterval = 50ms;
  std::vector<CursorPosition> positions;
  watcher.onPosition = [&](const CursorPosition& p) { positions.push_back(p); };
  auto moveTo = [&](int x, int y) {
    XTestFakeMotionEvent(display, 0, x, y, CurrentTime);
    XFlush(display);
  };
  auto at = [](double x, double y, double w, double h) {
    return CursorPosition{.t = "pos", .x = x, .y = y, .w = w, .h = h};
  };

  watcher.start();
  runMainQueue(200ms);
  ASSERT_EQ(positions.size(), 1u);  // where the pointer is to begin with (200,200 on the desktop)
  EXPECT_EQ(positions[0], at(100, 100, 160, 120));

  moveTo(100, 60);
  runMainQueue(200ms);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[1], at(50, 30, 160, 120));
  EXPECT_EQ(watcher.position(), positions[1]);

  // 100 moves within 0.5 s: at most one position per 50 ms, and the last one always comes.
  positions.clear();
  auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 100; ++i) {
    moveTo(2 * i, 100);
    runMainQueue(5ms);
  }
  runMainQueue(200ms);
  const auto moving = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_GE(positions.size(), 3u);  // it follows while moving, not only at the end
  EXPECT_LE(positions.size(), size_t(moving / 50ms) + 2);
  EXPECT_EQ(positions.back(), at(100, 50, 160, 120));

  // A pointer that stays still sends nothing.
  positions.clear();
  runMainQueue(300ms);
  EXPECT_TRUE(positions.empty());

  // A program warps the pointer (no motion report): the position follows all the same.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 120, 80);
  XSync(display, False);
  runMainQueue(300ms);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0], at(60, 40, 160, 120));
  positions.clear();

  // Off the captured area: hidden, once.
  moveTo(400, 300);
  runMainQueue(200ms);
  moveTo(500, 400);
  runMainQueue(200ms);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0], (CursorPosition{.t = "pos", .hidden = true}));

  // The whole screen unscaled is captured now: the still pointer shows up where it is.
  geometry = CaptureGeometry{0, 0, 640, 480, 640, 480, false};
  runMainQueue(200ms);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[1], at(500, 400, 640, 480));

  // Stopped, it follows nothing; started again, it reports where the pointer went meanwhile.
  watcher.stop();
  moveTo(10, 20);
  runMainQueue(200ms);
  EXPECT_EQ(positions.size(), 2u);
  watcher.start();
  runMainQueue(200ms);
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[2], at(10, 20, 640, 480));
}

TEST(CursorWatcherRender, PngHasTwiceThePointSize) {
  platform::CursorImage image;
  image.pixelWidth = image.pixelHeight = 16;
  image.width = image.height = 16;
  image.argb.assign(256, 0xff00ff00);
  auto png = CursorWatcher::renderPng(image);
  ASSERT_TRUE(png);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png->data()), png->size());
  PngSize size = pngSize(b64);
  g_free(b64);
  EXPECT_EQ(size.width, 32);
  EXPECT_EQ(size.height, 32);
  image.width = 0;
  EXPECT_FALSE(CursorWatcher::renderPng(image));
}

TEST(CursorWatcherNoDisplay, DoesNothingWithoutAnXDisplay) {
  MainQueue::adoptCurrentThread();
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  int changes = 0;
  {
    CursorWatcher watcher([] { return 1280.0; });
    watcher.onChange = [&](const CursorShape&) { ++changes; };
    watcher.start();
    runMainQueue(200ms);
    watcher.stop();
    EXPECT_FALSE(watcher.current());
  }
  runMainQueue(50ms);
  EXPECT_EQ(changes, 0);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
