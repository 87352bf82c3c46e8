// Screen capture cost on the X display named by DISPLAY.
//
//   x11_capture_bench run SECONDS      animate the desktop at 60 Hz and capture it at up to 60 fps
//   x11_capture_bench animate SECONDS  only animate (the load for another capturer)
//   x11_capture_bench idle SECONDS     capture a still desktop
//   x11_capture_bench pointer still|moving SECONDS
//                                      follow the cursor as the host does for its viewers (shape
//                                      poll and pointer position) with the pointer still, or moved
//                                      by XTest 500 times a second; prints positions sent per second
//                                      and the CPU time (the mover's thread subtracted)
//
// The animation scrolls a column of text and moves a 480×320 "window" every 1/60 s, and paints
// the tick number as 8 black/white blocks so that each captured picture tells which tick it
// shows: the time from drawing to the picture's delivery is the capture latency.
// Prints one line of "key=value" figures; the CPU time is the capturer's own (the animation
// thread is subtracted).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <glib.h>
#undef CursorShape

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Capture/CursorWatcher.h"
#include "Capture/ScreenCapturer.h"
#include "TDCore/Clock.h"
#include "TDCore/MainQueue.h"

namespace {

constexpr int kBlock = 24;  // size of one bit block, top-left corner of the screen

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::array<std::atomic<int64_t>, 256> drawnAt;  // tick % 256 → monotonic ns when it was on screen
std::atomic<double> animationCpuMs{0};

void animate(double seconds, std::atomic<bool>& stop) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x202830);
  XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  int oldX = 0, oldY = 0;
  for (int tick = 0; !stop && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++tick) {
    // Scrolling text in the left half.
    int textW = w / 2 - 40;
    XCopyArea(d, root, root, gc, 20, 60 + 4, unsigned(textW), unsigned(h - 80), 20, 60);
    XSetForeground(d, gc, 0x202830);
    XFillRectangle(d, root, gc, 20, h - 24, unsigned(textW), 4);
    if (tick % 4 == 0) {
      XFillRectangle(d, root, gc, 20, h - 36, unsigned(textW), 16);
      XSetForeground(d, gc, 0xe0e0e0);
      std::string line = "line " + std::to_string(tick / 4) + ": the quick brown fox jumps over the lazy dog 0123456789";
      XDrawString(d, root, gc, 24, h - 24, line.c_str(), int(line.size()));
    }
    // A window moving across the right half.
    int x = w / 2 + int((w / 2 - 500) * (0.5 + 0.5 * std::sin(tick / 40.0)));
    int y = 80 + int((h - 420) * (0.5 + 0.5 * std::cos(tick / 55.0)));
    XSetForeground(d, gc, 0x202830);
    XFillRectangle(d, root, gc, oldX, oldY, 480, 320);
    XSetForeground(d, gc, 0x3070d0);
    XFillRectangle(d, root, gc, x, y, 480, 320);
    XSetForeground(d, gc, 0xf0f0f0);
    XFillRectangle(d, root, gc, x + 10, y + 30, 460, 280);
    oldX = x;
    oldY = y;
    // The tick number.
    for (int bit = 0; bit < 8; ++bit) {
      XSetForeground(d, gc, (tick >> bit) & 1 ? 0xffffff : 0x000000);
      XFillRectangle(d, root, gc, bit * kBlock, 0, kBlock, kBlock);
    }
    XSync(d, False);
    drawnAt[size_t(tick % 256)] = td::monotonicNs();
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  animationCpuMs = threadCpuMs();
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

int tickOf(const td::rtc::PixelBuffer& b) {
  int tick = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (b.data(0)[size_t(kBlock / 2) * b.stride(0) + bit * kBlock + kBlock / 2] > 128) tick |= 1 << bit;
  return tick;
}

// The cursor watcher of a 60 fps host on the whole screen, run on this thread's main queue.
int followPointer(bool moving, double seconds) {
  td::MainQueue::adoptCurrentThread();
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) return 1;
  const int w = DisplayWidth(probe, DefaultScreen(probe)), h = DisplayHeight(probe, DefaultScreen(probe));
  XCloseDisplay(probe);
  td::CursorWatcher watcher([w] { return double(w); });
  watcher.captureGeometry = [w, h] { return std::optional<td::CaptureGeometry>({0, 0, w, h, w, h, false}); };
  int positions = 0;
  watcher.onPosition = [&](const td::CursorPosition&) { ++positions; };
  auto runFor = [](double s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  };
  watcher.start();
  std::atomic<bool> stop{false};
  std::atomic<double> moverCpuMs{0};
  std::thread mover;
  if (moving)
    mover = std::thread([&] {
      Display* d = XOpenDisplay(nullptr);
      for (int i = 0; d && !stop; ++i) {
        XTestFakeMotionEvent(d, 0, 100 + i % 400, 100 + (i / 7) % 300, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
      }
      if (d) XCloseDisplay(d);
      moverCpuMs = threadCpuMs();
    });
  runFor(0.5);  // settle
  const int positions0 = positions;
  const double cpu0 = processCpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  runFor(seconds);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int counted = positions - positions0;
  double cpu = processCpuMs() - cpu0;
  stop = true;
  if (mover.joinable()) mover.join();
  cpu -= moverCpuMs * seconds / (seconds + 0.5);  // the mover's share of the measured window
  watcher.stop();
  std::printf("positions_per_s=%.1f cpu_ms_per_s=%.2f\n", counted / elapsed, cpu / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_capture_bench run|animate|idle SECONDS, or pointer still|moving SECONDS\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "pointer" && argc >= 4) return followPointer(std::string(argv[2]) == "moving", std::atof(argv[3]));
  double seconds = std::atof(argv[2]);
  std::atomic<bool> stop{false};
  if (mode == "animate") {
    animate(seconds, stop);
    return 0;
  }

  td::ScreenCapturer capturer(0, 4096, 60, false);
  std::mutex m;
  std::vector<double> latencies;
  int frames = 0, resends = 0;
  std::shared_ptr<td::rtc::PixelBuffer> last;
  int width = 0, height = 0;
  capturer.onFrame = [&](const std::shared_ptr<td::rtc::PixelBuffer>& b, int64_t ts) {
    std::lock_guard<std::mutex> lock(m);
    width = b->width();
    height = b->height();
    if (b == last) {
      ++resends;
      return;
    }
    last = b;
    ++frames;
    if (mode == "run") {
      int64_t drawn = drawnAt[size_t(tickOf(*b))];
      if (drawn > 0 && ts >= drawn) latencies.push_back((ts - drawn) / 1e6);
    }
  };
  std::promise<std::string> started;
  capturer.start([&](std::string error) { started.set_value(error); });
  std::string error = started.get_future().get();
  if (!error.empty()) {
    std::fprintf(stderr, "capture failed: %s\n", error.c_str());
    return 1;
  }
  std::thread animator;
  if (mode == "run") animator = std::thread([&] { animate(seconds, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
  double cpu0 = processCpuMs(), anim0 = animationCpuMs;
  int frames0;
  {
    std::lock_guard<std::mutex> lock(m);
    frames0 = frames;
    latencies.clear();
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 0.6));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int counted;
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(m);
    counted = frames - frames0;
    lat = latencies;
  }
  double cpu = processCpuMs() - cpu0;
  stop = true;
  if (animator.joinable()) animator.join();
  cpu -= animationCpuMs - anim0;  // the animation thread's share (its whole run is inside the window)
  capturer.stop();

  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  std::printf("size=%dx%d fps=%.1f cpu_ms_per_s=%.1f cpu_ms_per_frame=%.2f latency_p50_ms=%.1f latency_p95_ms=%.1f\n",
              width, height, counted / elapsed, cpu / elapsed, counted ? cpu / counted : 0.0, pct(0.5), pct(0.95));
  return 0;
}
