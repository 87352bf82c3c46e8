// A busy desktop for the streaming benchmarks, on the X display named by DISPLAY, 60 times a second:
// a terminal-like window on the left half whose text scrolls up 4 pixels per tick (a new line every
// 4 ticks), and a 480×320 window with a title bar and some text moving across the right half.
// Both are real X windows (override-redirect, so no window manager is needed): the moves are the
// server's own window moves and exposures, as on a desktop.
//
//   x11_desktop_animator [SECONDS]   (runs until standard input closes when no time is given)
//
// Prints "animating WxH" once the windows are on screen and "ticks N" at the end.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

Window makeWindow(Display* d, int x, int y, int w, int h, unsigned long background) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = background;
  Window window = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, window);
  return window;
}

bool stdinClosed() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buffer[64];
  return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  Window root = RootWindow(d, screen);
  XSetWindowBackground(d, root, 0x203040);
  XClearWindow(d, root);

  const int termW = w / 2 - 40, termH = h - 80;
  Window term = makeWindow(d, 20, 40, termW, termH, 0x101418);
  GC termGc = XCreateGC(d, term, 0, nullptr);
  Window moving = makeWindow(d, w / 2, 80, 480, 320, 0xf0f0f0);
  GC movingGc = XCreateGC(d, moving, 0, nullptr);
  XSetGraphicsExposures(d, termGc, False);

  auto paintMoving = [&] {
    XSetForeground(d, movingGc, 0x3070d0);
    XFillRectangle(d, moving, movingGc, 0, 0, 480, 28);
    XSetForeground(d, movingGc, 0xffffff);
    XDrawString(d, moving, movingGc, 10, 19, "moving window", 13);
    XSetForeground(d, movingGc, 0x202020);
    for (int line = 0; line < 16; ++line) {
      std::string text = "row " + std::to_string(line) + ": some text that stays inside the window";
      XDrawString(d, moving, movingGc, 12, 50 + line * 16, text.c_str(), int(text.size()));
    }
  };
  XSync(d, False);
  paintMoving();
  XSync(d, False);
  std::printf("animating %dx%d\n", w, h);
  std::fflush(stdout);

  auto start = std::chrono::steady_clock::now();
  auto next = start;
  long tick = 0;
  for (;; ++tick) {
    if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
    if (seconds <= 0 && tick % 15 == 0 && stdinClosed()) break;
    // Scroll the terminal up by 4 pixels; a new line enters at the bottom every 4 ticks.
    XCopyArea(d, term, term, termGc, 0, 4, unsigned(termW), unsigned(termH - 4), 0, 0);
    XSetForeground(d, termGc, 0x101418);
    XFillRectangle(d, term, termGc, 0, termH - 4, unsigned(termW), 4);
    if (tick % 4 == 0) {
      XFillRectangle(d, term, termGc, 0, termH - 16, unsigned(termW), 16);
      XSetForeground(d, termGc, 0xd0d0d0);
      std::string line = "$ line " + std::to_string(tick / 4) + ": the quick brown fox jumps over the lazy dog 0123456789";
      XDrawString(d, term, termGc, 6, termH - 4, line.c_str(), int(line.size()));
    }
    // Move the window along a smooth path over the right half.
    int x = w / 2 + int((w / 2 - 500) * (0.5 + 0.5 * std::sin(double(tick) / 40.0)));
    int y = 40 + int((h - 380) * (0.5 + 0.5 * std::cos(double(tick) / 55.0)));
    XMoveWindow(d, moving, x, y);
    XSync(d, False);
    next += std::chrono::microseconds(16667);
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late: do not try to catch up in a burst
    std::this_thread::sleep_until(next);
  }
  std::printf("ticks %ld\n", tick);
  XFreeGC(d, termGc);
  XFreeGC(d, movingGc);
  XCloseDisplay(d);
  return 0;
}
