// What the input injector costs on a private Xvfb server, and how its queue behaves when a viewer
// sends input faster than it can be applied.
//
//   input_bench
//
// Prints one line per case: (a) 10,000 plain key press/release pairs, (b) one "tx" of 10,000
// distinct CJK characters (cut to the first 1024), (c) 1,000 "tx" messages of 64 distinct
// characters each ((a) and (c) handed in no faster than they are applied), and (d) a
// flood: one thread hands the injector 64-character "tx" messages and pointer moves as fast as
// it can for 2 s; printed are the messages handed in, the most events pending at once, what was
// dropped, how long the injector then took to catch up, and how long a key press handed in then
// takes until the X server reports it down. The load average is printed first: the
// machine is shared.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef CursorShape  // X.h's constant would hide the message type

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Input/InputInjector.h"
#include "XvfbServer.h"

namespace {

using namespace td;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xc0 | (c >> 6));
    s += char(0x80 | (c & 0x3f));
  } else {
    s += char(0xe0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  }
  return s;
}

// count distinct CJK ideographs from `first` on.
std::string cjk(size_t count, char32_t first = 0x4e00) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += utf8(first + char32_t(i));
  return s;
}

InputEvent key(const char* t, const char* code) {
  InputEvent e{t};
  e.code = code;
  return e;
}

InputEvent text(std::string s) {
  InputEvent e{"tx"};
  e.text = std::move(s);
  return e;
}

bool keyDown(Display* d, KeySym sym) {
  char map[32] = {};
  XQueryKeymap(d, map);
  KeyCode code = XKeysymToKeycode(d, sym);
  return map[code / 8] & (1 << (code % 8));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("loadavg %s\n", load.c_str());

  test::XvfbServer xvfb(1000, 700);
  Display* observer = XOpenDisplay(nullptr);  // one more client that hears every keymap change
  if (!observer) return 1;
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  if (!injector.canPostEvents()) return 1;

  auto t = Clock::now();
  // Handed in at the pace the injector takes them (no more than it lets wait at once), so that
  // these cases time the typing, not the dropping.
  for (int i = 0; i < 10'000; ++i) {
    injector.handle(key("kd", "KeyA"));
    injector.handle(key("ku", "KeyA"));
    if (i % 256 == 255) injector.flush();
  }
  injector.flush();
  double ms = msSince(t);
  std::printf("(a) 10000 kd/ku pairs: %.0f ms, %.1f us per pair\n", ms, ms * 1e3 / 10'000);

  t = Clock::now();
  injector.handle(text(cjk(10'000)));
  injector.flush();
  ms = msSince(t);
  std::printf("(b) one tx of 10000 distinct CJK characters: %.0f ms, %llu characters cut\n", ms,
              (unsigned long long)injector.load().cutCharacters);

  const uint64_t before = injector.load().dropped;
  t = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    injector.handle(text(cjk(64, 0x5000 + char32_t(i % 64) * 64)));
    if (i % 8 == 7) injector.flush();
  }
  injector.flush();
  ms = msSince(t);
  std::printf("(c) 1000 tx of 64 distinct CJK characters: %.0f ms, %.2f ms per message, %llu messages dropped\n", ms,
              ms / 1000, (unsigned long long)(injector.load().dropped - before));

  // (d) the flood.
  std::atomic<bool> stop{false};
  size_t handed = 0;
  size_t mostPending = 0;
  std::thread sampler([&] {
    while (!stop) {
      mostPending = std::max(mostPending, injector.load().pending);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  t = Clock::now();
  double handleMs = 0;
  while (msSince(t) < 2000) {
    auto h = Clock::now();
    injector.handle(text(cjk(64, 0x6000 + char32_t(handed % 64) * 64)));
    InputEvent move{"mm"};
    move.x = double(handed % 100) / 100;
    move.y = 0.5;
    injector.handle(move);
    handleMs = std::max(handleMs, msSince(h));
    handed += 2;
  }
  const uint64_t droppedBefore = injector.load().dropped;
  auto drain = Clock::now();
  injector.flush();
  const double drainMs = msSince(drain);
  stop = true;
  sampler.join();
  auto press = Clock::now();
  injector.handle(key("kd", "KeyB"));
  while (!keyDown(observer, XK_b) && msSince(press) < 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double pressMs = msSince(press);
  injector.handle(key("ku", "KeyB"));
  injector.flush();
  std::printf("(d) flood of 2 s: %zu messages handed in (slowest handle() %.2f ms), at most %zu pending, %llu dropped, "
              "%llu moves merged; caught up %.0f ms after the flood, a key press then applied in %.1f ms\n",
              handed, handleMs, mostPending, (unsigned long long)droppedBefore, (unsigned long long)injector.load().merged,
              drainMs, pressMs);
  XCloseDisplay(observer);
  return 0;
}
