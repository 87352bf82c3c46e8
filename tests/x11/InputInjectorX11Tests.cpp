// The injector posting through XTest into a private Xvfb server, observed by a client window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Capture/ScreenCapturer.h"
#include "Input/InputInjector.h"
#include "Session/PeerSession.h"
#include "SessionFakes.h"
#include "X11TestSupport.h"
#include "XvfbServer.h"
#include "platform/linux/XTestEventPoster.h"
#include "TDCore/KeyMap.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

namespace {

using namespace td;
using namespace std::chrono_literals;

// One X event as the window got it. Motion leaves detail at 0 and key events leave x and y at 0,
// so a test has to look at type before it reads the other fields.
struct Seen {
  int type;
  unsigned detail;  // button or key code
  int x, y;         // root coordinates
  unsigned state;
  std::string text;  // for key presses
};

class InjectorX11Test : public ::testing::Test {
 protected:
  // The window covers the whole 1000×700 screen from (0,0), so pointer events land in it wherever
  // the injector puts the pointer. Mapping comes before XSetInputFocus because the server answers
  // BadMatch for a window that is not viewable; without the focus, key events need not reach this
  // window.
  void SetUp() override {
    xvfb = std::make_unique<test::XvfbServer>(1000, 700);
    client = std::make_unique<test::XClient>();
    Display* d = client->display();
    window = XCreateSimpleWindow(d, client->root(), 0, 0, 1000, 700, 0, 0, 0);
    XSelectInput(d, window, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask);
    XMapWindow(d, window);
    XSync(d, False);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  // The client disconnects while its server still runs. The other way round, Xlib would meet a
  // broken connection, and its default I/O error handler ends the process.
  void TearDown() override {
    client.reset();
    xvfb.reset();
  }

  // Applies the events and returns what the window received (waits up to 5 s for `expect`).
  std::vector<Seen> apply(InputInjector& injector, std::initializer_list<InputEvent> events, size_t expect) {
    for (const auto& e : events) injector.handle(e);
    injector.flush();
    std::vector<Seen> seen;
    Display* d = client->display();
    // With expect 0 the loop runs its full 300 ms and collects whatever comes, which is how the
    // tests show that nothing was posted. Otherwise it ends once enough events are in. Running out
    // of time is no failure here: the caller gets what there is and its own checks decide.
    auto until = std::chrono::steady_clock::now() + (expect ? 5000ms : 300ms);
    while (std::chrono::steady_clock::now() < until && (expect == 0 || seen.size() < expect)) {
      // The round trip brings in the events the server sent before its reply, so XPending sees
      // them; False keeps them in the queue instead of discarding them. The inner loop then drains
      // them all, so the result can hold more than expect events.
      XSync(d, False);
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ButtonPress || ev.type == ButtonRelease)
          seen.push_back({ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state, ""});
        else if (ev.type == MotionNotify)
          seen.push_back({ev.type, 0, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state, ""});
        else if (ev.type == KeyPress || ev.type == KeyRelease) {
          // XLookupString applies the event's own modifier state, so KeyA with Shift held gives
          // "A". Releases get a text as well, so code that gathers typed text must take key
          // presses only, or each character would count twice.
          char text[8] = {};
          int n = XLookupString(&ev.xkey, text, sizeof text - 1, nullptr, nullptr);
          seen.push_back({ev.type, ev.xkey.keycode, 0, 0, ev.xkey.state, std::string(text, size_t(std::max(n, 0)))});
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  // Asks the server for the pointer's place in root coordinates, independent of which motion
  // events the window received.
  std::pair<int, int> pointer() {
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned m;
    XQueryPointer(client->display(), client->root(), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }
  // x and y are fractions of the injector's bounds, not pixels: with bounds of 1000×700, (0.1,
  // 0.1) is the point (100, 70). Motion events leave b out.
  static InputEvent at(std::string t, double x, double y, std::optional<int64_t> b = std::nullopt) {
    InputEvent e{std::move(t)};
    e.x = x;
    e.y = y;
    e.b = b;
    return e;
  }
  static InputEvent key(std::string t, std::string code) {
    InputEvent e{std::move(t)};
    e.code = std::move(code);
    return e;
  }
  // Keeps the order of arrival, so comparing the result with a list checks the sequence of buttons
  // as well as their number.
  static std::vector<unsigned> buttons(const std::vector<Seen>& seen, int type) {
    std::vector<unsigned> out;
    for (auto& s : seen)
      if (s.type == type) out.push_back(s.detail);
    return out;
  }

  std::unique_ptr<test::XvfbServer> xvfb;
  std::unique_ptr<test::XClient> client;
  Window window = 0;
};

TEST_F(InjectorX11Test, PlacesThePointerOnASecondDisplay) {
  // The monitors are set up before the capturer starts, since index 1 picks the second of them,
  // 600×500 with its corner at (400,100).
  client->setMonitors({Rect{0, 0, 400, 700}, Rect{400, 100, 600, 500}});
  ScreenCapturer capturer(1, 4096, 30, false);
  ASSERT_EQ(test::startAndWait(capturer), "");
  // The injector asks for the bounds through a reference to the capturer. Being declared later it
  // is destroyed first, so the callback cannot outlive what it refers to.
  InputInjector injector([&] { return capturer.displayBounds(); });
  EXPECT_TRUE(injector.canPostEvents());
  struct Case {
    double x, y;
    int ex, ey;
  };
  // Each expected point is the monitor's corner plus the fraction of its size: 0.25 gives 400 +
  // 150 = 550 and 0.75 gives 100 + 375 = 475. Fractions outside 0 to 1 are clamped, so (-1, 2)
  // ends up where (0, 1) would, at (400, 600).
  for (auto c : {Case{0.5, 0.5, 700, 350}, Case{0, 0, 400, 100}, Case{0.25, 0.75, 550, 475},
                 Case{-1, 2, 400, 600}}) {
    // Waiting for one motion event makes sure that the server has moved the pointer before it is
    // asked for the position.
    auto seen = apply(injector, {at("mm", c.x, c.y)}, 1);
    EXPECT_EQ(pointer(), std::make_pair(c.ex, c.ey)) << c.x << "," << c.y;
  }
  capturer.stop();
}

TEST_F(InjectorX11Test, DragsAndClicks) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  // A drag with the left button: press, motion with button 1 held, release at the end point.
  auto seen = apply(injector, {at("mm", 0.1, 0.1), at("md", 0.1, 0.1, 0), at("mm", 0.3, 0.2), at("mu", 0.3, 0.2, 0)}, 4);
  // The move to the starting point comes before the press and carries no button, so it is filtered
  // out. What remains must begin with the press, go on with motion under button 1 and end with the
  // release.
  std::vector<Seen> interesting;
  for (auto& s : seen)
    if (s.type != MotionNotify || (s.state & Button1Mask)) interesting.push_back(s);
  ASSERT_GE(interesting.size(), 3u);
  EXPECT_EQ(interesting.front().type, ButtonPress);
  EXPECT_EQ(interesting.front().detail, 1u);
  EXPECT_EQ(interesting.front().x, 100);
  EXPECT_EQ(interesting.front().y, 70);
  EXPECT_EQ(interesting[1].type, MotionNotify);
  EXPECT_TRUE(interesting[1].state & Button1Mask);
  EXPECT_EQ(interesting.back().type, ButtonRelease);
  EXPECT_EQ(interesting.back().x, 300);
  EXPECT_EQ(interesting.back().y, 140);

  // Viewer buttons 2 and 1 are X's right (3) and middle (2) buttons.
  seen = apply(injector, {at("md", 0.5, 0.5, 2), at("mu", 0.5, 0.5, 2), at("md", 0.5, 0.5, 1), at("mu", 0.5, 0.5, 1)}, 5);
  // Five events are awaited for two clicks: the press at (500, 350) first moves the pointer there
  // from the end of the drag, then come two press/release pairs.
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{3, 2}));
  EXPECT_EQ(buttons(seen, ButtonRelease), (std::vector<unsigned>{3, 2}));

  // A triple click arrives as three press/release pairs in place.
  seen = apply(injector,
               {at("md", 0.6, 0.6, 0), at("mu", 0.6, 0.6, 0), at("md", 0.6, 0.6, 0), at("mu", 0.6, 0.6, 0),
                at("md", 0.6, 0.6, 0), at("mu", 0.6, 0.6, 0)},
               7);
  // Seven events again count one motion, to (600, 420), ahead of the six button events.
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{1, 1, 1}));
  EXPECT_EQ(buttons(seen, ButtonRelease), (std::vector<unsigned>{1, 1, 1}));
  for (auto& s : seen)
    if (s.type == ButtonPress) {
      EXPECT_EQ(std::make_pair(s.x, s.y), std::make_pair(600, 420));
    }
}

TEST_F(InjectorX11Test, TypesShiftedLetters) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  // The motion is read and thrown away here, so that it does not turn up among the key events of
  // the next call.
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  auto seen = apply(injector, {key("kd", "ShiftLeft"), key("kd", "KeyA"), key("ku", "KeyA"), key("ku", "ShiftLeft"),
                               key("kd", "KeyA"), key("ku", "KeyA")},
                    6);
  // Shift gives key presses of its own but no text, so the empty strings are skipped and only the
  // two letters remain.
  std::vector<std::string> typed;
  for (auto& s : seen)
    if (s.type == KeyPress && !s.text.empty()) typed.push_back(s.text);
  EXPECT_EQ(typed, (std::vector<std::string>{"A", "a"}));
  for (auto& s : seen)
    if (s.type == KeyPress && s.text == "A") {
      // The capital must come from Shift being held in the server, not from some other key that
      // happens to produce "A".
      EXPECT_TRUE(s.state & ShiftMask);
    }
  // Key codes follow the evdev numbering (+ 8).
  ASSERT_FALSE(seen.empty());
  // The first event is the Shift press. KEY_LEFTSHIFT is 42, so the X key code is 50.
  EXPECT_EQ(seen[0].detail, unsigned(KEY_LEFTSHIFT + 8));
}

TEST_F(InjectorX11Test, TurnsWheelPixelsIntoClicks) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  auto wheel = [](std::optional<double> dx, std::optional<double> dy) {
    InputEvent e{"wh"};
    e.dx = dx;
    e.dy = dy;
    return e;
  };
  // 250 pixels down the page: two clicks of button 5, 50 pixels carried over.
  auto seen = apply(injector, {wheel(std::nullopt, 250)}, 4);
  // A click is 100 pixels and arrives as a press and a release, so 250 pixels make four events.
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{5, 5}));
  EXPECT_EQ(buttons(seen, ButtonRelease), (std::vector<unsigned>{5, 5}));
  // These 50 pixels and the 50 carried over make one full click and leave nothing behind.
  seen = apply(injector, {wheel(std::nullopt, 50)}, 2);
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{5}));
  // Up the page (button 4), and sideways (6 left, 7 right).
  seen = apply(injector, {wheel(std::nullopt, -100), wheel(100, std::nullopt), wheel(-200, std::nullopt)}, 8);
  // One click up, one right and two left: the axes are counted apart, and the sign picks the
  // button of each pair.
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{4, 7, 6, 6}));
  // Small steps add up.
  seen = apply(injector, {wheel(std::nullopt, 40), wheel(std::nullopt, 40)}, 0);
  // 40 + 40 = 80 stays below a click. The next 40 bring the sum to 120, which gives one click.
  EXPECT_TRUE(buttons(seen, ButtonPress).empty());
  seen = apply(injector, {wheel(std::nullopt, 40)}, 2);
  EXPECT_EQ(buttons(seen, ButtonPress), (std::vector<unsigned>{5}));
}

TEST_F(InjectorX11Test, OneHugeWheelMessagePostsABoundedNumberOfClicks) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  // The bound is worked out from the injector's and the poster's own constants, so the test
  // follows when either changes.
  const size_t most = size_t(InputInjector::kMaxWheelPixels / platform::XTestEventPoster::kPixelsPerClick);
  InputEvent down{"wh"}, left{"wh"};
  // 1e12 still fits a 64-bit integer while -1e300 fits none, so the pair covers both kinds of
  // excess, one on each axis.
  down.dy = 1e12;
  left.dx = -1e300;
  for (auto& [event, button] : {std::pair{down, 5u}, std::pair{left, 6u}}) {
    auto seen = apply(injector, {event}, 2 * most);
    auto presses = buttons(seen, ButtonPress);
    EXPECT_EQ(presses.size(), most);
    for (auto b : presses) EXPECT_EQ(b, button);
    // The pixels beyond the bound are dropped, not kept for later: another 300 ms of watching
    // shows no further click.
    EXPECT_TRUE(apply(injector, {}, 0).empty()) << "nothing more after the bound";
  }
}

// Which of the given keys the X server reports down, and the pointer's held button mask.
std::pair<std::vector<KeySym>, unsigned> held(Display* d, std::initializer_list<KeySym> keys) {
  // The map has one bit for each of the 256 key codes: code 50 is bit 2 of byte 6. A keysym that
  // is on no key gives code 0, whose bit stays clear because X key codes start at 8, so it counts
  // as not held.
  char map[32] = {};
  XQueryKeymap(d, map);
  std::vector<KeySym> down;
  for (KeySym k : keys) {
    KeyCode code = XKeysymToKeycode(d, k);
    if (map[code / 8] & (1 << (code % 8))) down.push_back(k);
  }
  Window r, c;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &mask);
  // The mask also carries modifiers such as Shift and Control. They are cut away so that 0 means
  // no button is held, whatever keys are down.
  return {down, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
}

TEST_F(InjectorX11Test, WhatAViewerHeldIsReleasedWhenItsSessionEnds) {
  // The session runs on the main queue, so this thread takes that part; pumpFor at the end lets
  // work still queued there run.
  MainQueue::adoptCurrentThread();
  auto injector = std::make_shared<InputInjector>([] { return Rect{0, 0, 1000, 700}; });
  auto factory = std::make_shared<td::testing::FakeFactory>();
  auto track = std::make_shared<td::testing::FakeTrack>("screen0", std::make_shared<td::testing::FakeVideoSource>(true));
  td::testing::Wire wire;
  auto session = std::make_shared<PeerSession>(PeerIdentity{"ada", "Ada", "laptop", "127.0.0.1"}, wire.connection,
                                               factory, track, false, 20'000'000, 60, injector);
  session->start("studio");
  std::shared_ptr<rtc::DataChannel> input;
  for (auto& channel : factory->made.at(0)->channels)
    if (channel->label() == "input") input = channel;
  ASSERT_TRUE(input);
  // The messages go in through the channel's own callback, as a viewer's would. No "ku" or "mu"
  // ever follows, so a release seen later can only come from the session's end.
  for (const char* message : {R"({"t":"kd","code":"ControlLeft"})", R"({"t":"kd","code":"ShiftLeft"})",
                              R"({"t":"md","x":0.5,"y":0.5,"b":0})"})
    input->onMessage(message, false);
  injector->flush();
  // The injector's own connection only flushes its requests: give the server a moment to apply them.
  Display* d = client->display();
  // Polls for up to 3 s until the state satisfies pred and returns the last state either way, so a
  // timeout shows up in the checks that follow, with the real values.
  auto settled = [&](auto pred) {
    auto until = std::chrono::steady_clock::now() + 3s;
    auto state = held(d, {XK_Control_L, XK_Shift_L});
    while (!pred(state) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      state = held(d, {XK_Control_L, XK_Shift_L});
    }
    return state;
  };
  // Without seeing the keys and the button down first, the check after the end would also pass if
  // nothing had ever been pressed.
  auto before = settled([](auto& s) { return s.first.size() == 2 && s.second != 0; });
  EXPECT_EQ(before.first, (std::vector<KeySym>{XK_Control_L, XK_Shift_L}));
  EXPECT_EQ(before.second, unsigned(Button1Mask));

  session->end("signaling closed");
  injector->flush();
  auto after = settled([](auto& s) { return s.first.empty() && s.second == 0; });
  EXPECT_TRUE(after.first.empty()) << after.first.size() << " keys still down";
  EXPECT_EQ(after.second, 0u) << "buttons still down";
  td::testing::pumpFor(20ms);
}

// A viewer that sends faster than its input can be applied fills the queue only up to its bounds;
// the releases of what it holds still go through, and once the little that waits is done a key
// pressed after the flood goes through.
TEST_F(InjectorX11Test, AFloodStaysBoundedAndItsHeldKeysAndButtonsAreReleased) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  InputEvent text{"tx"};
  text.text = std::string(64, 'q');
  InputEvent typed = key("kd", "KeyA");
  typed.key = "a";
  size_t mostPending = 0, mostCharacters = 0;
  // Holds Shift and the left button, then sends 80,000 events without a pause. KeyA is pressed
  // again and again but never released, so it is held too; KeyZ is released without ever having
  // been pressed. The load is sampled after each round of four events.
  auto pressAndFlood = [&] {
    injector.handle(key("kd", "ShiftLeft"));
    injector.handle(at("md", 0.5, 0.5, 0));
    for (int i = 0; i < 20'000; ++i) {
      for (const auto& e : {text, typed, at("mm", (i % 100) / 100.0, 0.5), key("ku", "KeyZ")}) injector.handle(e);
      auto load = injector.load();
      mostPending = std::max(mostPending, load.pending);
      mostCharacters = std::max(mostCharacters, load.pendingCharacters);
    }
  };
  pressAndFlood();
  const uint64_t droppedByFlood = injector.load().dropped;
  // The releases arrive while the queue is full: they are kept and the text after them is dropped.
  // The queue catches up within about a tenth of a second, and on a busy machine this thread may be
  // held up that long; then it all goes again.
  uint64_t droppedByReleases = 0;
  InputInjector::Load afterReleases;
  for (int attempt = 0; attempt < 3 && droppedByReleases == 0; ++attempt) {
    // The attempt before has already released Shift, the button and KeyA, so a new attempt has to
    // press them again as well as refill the queue.
    if (attempt > 0) pressAndFlood();
    const uint64_t before = injector.load().dropped;
    for (const auto& e : {key("ku", "KeyA"), key("ku", "ShiftLeft"), at("mu", 0.5, 0.5, 0)}) injector.handle(e);
    injector.handle(text);
    afterReleases = injector.load();
    // Three releases and one text were handed in, so exactly one drop means that the text was
    // refused and every release was kept.
    droppedByReleases = afterReleases.dropped - before;
  }
  EXPECT_EQ(droppedByReleases, 1u) << "0: the queue had room again before the releases; more: releases were dropped";
  EXPECT_GT(droppedByFlood, 0u);
  EXPECT_GT(afterReleases.merged, 0u);
  EXPECT_LE(mostPending, InputInjector::kMaxPending);
  EXPECT_LE(mostCharacters, InputInjector::kMaxPendingCharacters);

  // What waits is bounded, so the injector catches up in bounded time (generous: the machine is
  // shared), and a key pressed then goes through.
  const auto flooded = std::chrono::steady_clock::now();
  injector.flush();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - flooded).count();
  std::printf("caught up %.2f s after the flood (%zu events, %zu characters waited at most)\n", took, mostPending,
              mostCharacters);
  EXPECT_LT(took, 60);
  injector.handle(key("kd", "KeyB"));
  Display* d = client->display();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (held(d, {XK_b}).first.empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The key is still held at this point, so the server's key map shows it without any need to
  // catch the press event.
  EXPECT_EQ(held(d, {XK_b}).first, std::vector<KeySym>{XK_b}) << "a key pressed after the flood never came";
  injector.handle(key("ku", "KeyB"));
  injector.flush();
  until = std::chrono::steady_clock::now() + 3s;
  // KeyA is asked for along with Shift and KeyB because the flood pressed it as well.
  auto state = held(d, {XK_Shift_L, XK_a, XK_b});
  while ((!state.first.empty() || state.second) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    state = held(d, {XK_Shift_L, XK_a, XK_b});
  }
  EXPECT_TRUE(state.first.empty()) << state.first.size() << " keys still down";
  EXPECT_EQ(state.second, 0u) << "buttons still down";
}

// A text longer than one "tx" may carry types exactly its first kMaxTextCharacters characters.
TEST_F(InjectorX11Test, AnOversizeTextTypesItsFirstCharactersOnly) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  const size_t most = InputInjector::kMaxTextCharacters;
  // The lengths lie exactly at the limit, one past it and far past it; the characters cut must be
  // 0, 1 and twice the limit.
  for (size_t length : {most, most + 1, 3 * most}) {
    std::string text;
    // The pattern repeats only after 36 characters, so a lost, doubled or swapped character shows
    // in the comparison. None of them needs Shift, so each makes just two key events.
    for (size_t i = 0; i < length; ++i) text += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    // The counter runs on over the whole life of the injector, so only the difference belongs to
    // this text.
    const uint64_t cutBefore = injector.load().cutCharacters;
    InputEvent tx{"tx"};
    tx.text = text;
    std::string typed;
    for (auto& s : apply(injector, {tx}, 2 * std::min(length, most)))
      if (s.type == KeyPress) typed += s.text;
    EXPECT_EQ(typed, text.substr(0, most)) << length;
    EXPECT_EQ(injector.load().cutCharacters - cutBefore, length - std::min(length, most)) << length;
    EXPECT_TRUE(apply(injector, {}, 0).empty()) << "nothing typed after the first " << most;
  }
}

TEST_F(InjectorX11Test, UnknownCodesPostNothing) {
  InputInjector injector([] { return Rect{0, 0, 1000, 700}; });
  apply(injector, {at("mm", 0.5, 0.5)}, 1);
  // The cases are a code without a key, a wrongly cased name, an empty code, Fn, which is named
  // but has no Linux code, events lacking their fields, and an unknown event type.
  auto seen = apply(injector,
                    {key("kd", "NumpadParenLeft"), key("ku", "NumpadParenLeft"), key("kd", "Keya"), key("kd", ""),
                     key("kd", "Fn"), key("ku", "Fn"), InputEvent{"kd"}, InputEvent{"md"}, InputEvent{"zz"}},
                    0);
  EXPECT_TRUE(seen.empty()) << seen.size();
}

TEST(XTestKeyTable, EveryNamedKeyButFnHasALinuxCode) {
  for (const auto& [name, vk] : KeyMap::virtualKey()) {
    if (name == "Fn")
      EXPECT_FALSE(platform::XTestEventPoster::evdevCode(vk));
    else
      EXPECT_TRUE(platform::XTestEventPoster::evdevCode(vk)) << name;
  }
  // These are plain evdev codes, without the 8 that the X key codes add.
  struct Case {
    const char* name;
    int evdev;
  };
  for (auto c : {Case{"KeyA", KEY_A}, Case{"KeyT", KEY_T}, Case{"Digit6", KEY_6}, Case{"Enter", KEY_ENTER},
                 Case{"Quote", KEY_APOSTROPHE}, Case{"Backquote", KEY_GRAVE}, Case{"MetaLeft", KEY_LEFTMETA},
                 Case{"AltRight", KEY_RIGHTALT}, Case{"NumLock", KEY_NUMLOCK}, Case{"Numpad7", KEY_KP7},
                 Case{"F20", KEY_F20}, Case{"Lang1", KEY_HANGEUL}, Case{"ContextMenu", KEY_COMPOSE},
                 Case{"Insert", KEY_INSERT}, Case{"End", KEY_END}, Case{"F1", KEY_F1}, Case{"ArrowUp", KEY_UP},
                 Case{"PrintScreen", KEY_SYSRQ}})
    EXPECT_EQ(platform::XTestEventPoster::evdevCode(KeyMap::virtualKey().at(c.name)), c.evdev) << c.name;
  // Numbers that belong to no named key must give no code at all, rather than some neighbouring
  // key's.
  for (uint16_t unnamed : {52, 66, 68, 70, 77, 108, 112, 127, 129, 200})
    EXPECT_FALSE(platform::XTestEventPoster::evdevCode(unnamed)) << unnamed;
}

TEST(InjectorWithoutXTest, ReportsThatEventsCannotBePosted) {
  // The server runs with the XTEST extension switched off, so the injector can connect but has no
  // means of posting.
  test::XvfbServer xvfb(640, 480, {"-extension", "XTEST"});
  InputInjector injector([] { return Rect{0, 0, 640, 480}; });
  EXPECT_FALSE(injector.canPostEvents());
  InputEvent move{"mm"};
  move.x = 0.5;
  move.y = 0.5;
  injector.handle(move);  // harmless
  // There is nothing to compare afterwards: the test passes when handle and flush simply return.
  injector.flush();
}

}  // namespace
