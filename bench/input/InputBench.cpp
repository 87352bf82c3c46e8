// What the input injector costs on a private Xvfb server, and how its queue behaves when a viewer
// sends input faster than it can be applied.
//
//   input_bench
//
// Prints one line per case: (a) 10,000 plain key press/release pairs, (b) one "tx" of 10,000
// distinct CJK characters (cut to the first 1024), with the keymap notifications another client
// heard of, (e) while one viewer's text of 1024 distinct CJK characters is typed, another viewer's key
// presses every 20 ms: how long each took until the X server reports it down, (c) 1,000 "tx" messages of 64 distinct
// characters each ((a) and (c) handed in no faster than they are applied), and (d) a
// flood: one thread hands the injector 64-character "tx" messages and pointer moves as fast as
// it can for 2 s; printed are the messages handed in, the most events pending at once, what was
// dropped, how long the injector then took to catch up, and how long a key press handed in then
// takes until the X server reports it down. The load average is printed first: the
// machine is shared.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef CursorShape  // X.h's constant would hide the message type

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The observer hears of keymap changes of the core keyboard (the server tells of each change once
// per keyboard device, and twice of the core keyboard: once more as the change comes back from its
// XTest device; Xvfb here).
struct KeymapWatch {
  Display* display;
  int xkbEvent = 0;
  int coreKeyboard = -1;

  explicit KeymapWatch(Display* d) : display(d) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &xkbEvent, &error, &major, &minor)) return;
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    if (XkbDeviceInfoPtr core = XkbGetDeviceInfo(d, 0, XkbUseCoreKbd, 0, 0)) {
      coreKeyboard = core->device_spec;
      XkbFreeDeviceInfo(core, XkbXI_AllDeviceFeaturesMask, True);
    }
  }
  // Keymap notifications of the core keyboard since the last call.
  int changes() {
    XSync(display, False);
    int n = 0;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
      if (event.type == xkbEvent && xkb.xkb_type == XkbMapNotify && int(xkb.device) == coreKeyboard) ++n;
    }
    return n;
  }
};

// (e): viewer 1 types the text while viewer 2 presses and releases a key every 20 ms; the delay of
// each of viewer 2's presses until the server has the key down.
void otherViewerDuringText(InputInjector& injector, Display* observer) {
  std::vector<double> delays;
  auto t = Clock::now();
  injector.handleFrom(1, text(cjk(1024, 0x7000)));
  std::atomic<bool> textDone{false};
  std::thread waiter([&] {
    injector.flush();
    textDone = true;
  });
  while (!textDone) {
    auto press = Clock::now();
    injector.handleFrom(2, key("kd", "KeyB"));
    while (!keyDown(observer, XK_b) && msSince(press) < 10'000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    delays.push_back(msSince(press));
    injector.handleFrom(2, key("ku", "KeyB"));
    while (keyDown(observer, XK_b) && msSince(press) < 10'000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waiter.join();
  const double textMs = msSince(t);
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) { return delays.empty() ? 0.0 : delays[size_t(q * double(delays.size() - 1))]; };
  std::printf("(e) text of 1024 distinct CJK characters from viewer 1: %.0f ms; viewer 2's %zu key presses meanwhile: "
              "median %.1f ms, 90%% %.1f ms, slowest %.1f ms until down\n",
              textMs, delays.size(), at(0.5), at(0.9), at(1.0));
}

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

  KeymapWatch keymap(observer);
  keymap.changes();
  t = Clock::now();
  injector.handle(text(cjk(10'000)));
  injector.flush();
  ms = msSince(t);
  const int changes = keymap.changes();
  std::printf("(b) one tx of 10000 distinct CJK characters: %.0f ms, %llu characters cut, %d keymap notifications of the core keyboard\n", ms,
              (unsigned long long)injector.load().cutCharacters, changes);

  otherViewerDuringText(injector, observer);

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
