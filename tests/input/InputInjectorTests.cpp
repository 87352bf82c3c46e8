// The injector's own rules, observed through a poster that records what it is asked to post.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Input/InputInjector.h"
#include "TDCore/KeyMap.h"

namespace {

using namespace td;
using platform::MouseButton;
using platform::MouseEventType;

struct Posted {
  std::string kind;  // "mouse", "scroll", "key", "flags"
  int type = 0;
  double x = 0, y = 0;
  int button = -1;
  int64_t clicks = 0;
  int32_t vertical = 0, horizontal = 0;
  int key = -1;
  bool down = false;
  uint64_t flags = 0;
};

class RecordingPoster : public platform::EventPoster {
 public:
  explicit RecordingPoster(std::vector<Posted>* out) : out_(out) {}
  bool canPost() override { return true; }
  void postMouse(MouseEventType type, double x, double y, MouseButton button, int64_t clicks, uint64_t flags) override {
    out_->push_back({"mouse", int(type), x, y, int(button), clicks, 0, 0, -1, false, flags});
  }
  void postScroll(int32_t v, int32_t h, uint64_t flags) override {
    out_->push_back({"scroll", 0, 0, 0, -1, 0, v, h, -1, false, flags});
  }
  void postKey(uint16_t key, bool down, uint64_t flags) override {
    out_->push_back({"key", 0, 0, 0, -1, 0, 0, 0, key, down, flags});
  }
  void postFlagsChanged(uint16_t key, bool down, uint64_t flags) override {
    out_->push_back({"flags", 12, 0, 0, -1, 0, 0, 0, key, down, flags});
  }

 private:
  std::vector<Posted>* out_;
};

class InputInjectorTest : public ::testing::Test {
 protected:
  InputInjectorTest()
      : injector([this] { return bounds; }, std::make_unique<RecordingPoster>(&posted), [this] { return now; }) {}

  // Applies the events and returns what was posted for them.
  std::vector<Posted> send(std::initializer_list<InputEvent> events) {
    posted.clear();
    for (const auto& e : events) injector.handle(e);
    injector.flush();
    return posted;
  }
  static InputEvent ev(std::string t) { return InputEvent{std::move(t)}; }
  static InputEvent at(std::string t, double x, double y) {
    InputEvent e{std::move(t)};
    e.x = x;
    e.y = y;
    return e;
  }
  static InputEvent button(std::string t, int64_t b) {
    InputEvent e{std::move(t)};
    e.b = b;
    return e;
  }
  static InputEvent key(std::string t, std::string code) {
    InputEvent e{std::move(t)};
    e.code = std::move(code);
    return e;
  }
  static InputEvent wheel(std::optional<double> dx, std::optional<double> dy) {
    InputEvent e{"wh"};
    e.dx = dx;
    e.dy = dy;
    return e;
  }

  Rect bounds{0, 0, 1512, 982};
  double now = 1000;
  std::vector<Posted> posted;
  InputInjector injector;
};

TEST_F(InputInjectorTest, MapsAndClampsThePointer) {
  struct Case {
    Rect bounds;
    double x, y, ex, ey;
  };
  const Case cases[] = {
      {{0, 0, 1512, 982}, 0.5, 0.5, 756, 491},
      {{0, 0, 1512, 982}, -0.2, 1.7, 0, 982},
      {{0, 0, 1512, 982}, 0, 1, 0, 982},
      {{1920, 100, 1280, 720}, 0.25, 0.5, 2240, 460},  // a display right of the main one
      {{-1280, 0, 1280, 1024}, 1.0, 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    bounds = c.bounds;
    auto p = send({at("mm", c.x, c.y)});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].type, 5);
    EXPECT_DOUBLE_EQ(p[0].x, c.ex) << c.x;
    EXPECT_DOUBLE_EQ(p[0].y, c.ey) << c.y;
  }
  // Without both coordinates the position stays; a positioned wheel or key event moves it silently.
  InputEvent onlyX{"mm"};
  onlyX.x = 0.1;
  auto p = send({onlyX});
  EXPECT_DOUBLE_EQ(p[0].x, 0);
  bounds = {0, 0, 100, 100};
  InputEvent positionedKey = key("kd", "NoSuchKey");
  positionedKey.x = 0.3;
  positionedKey.y = 0.4;
  EXPECT_TRUE(send({positionedKey}).empty());
  p = send({button("md", 0)});
  EXPECT_DOUBLE_EQ(p[0].x, 30);
  EXPECT_DOUBLE_EQ(p[0].y, 40);
}

TEST_F(InputInjectorTest, DropsPointerEventsUntilThePointerHasAPlace) {
  // A shared display that does not start at the global origin: nothing may land at (0, 0).
  bounds = {1920, 100, 1280, 720};
  EXPECT_TRUE(send({button("md", 2), button("mu", 2), ev("mm"), button("md", 0)}).empty());
  // Keys and the wheel need no place.
  auto p = send({key("kd", "KeyA"), key("ku", "KeyA"), wheel(std::nullopt, 3)});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].kind, "scroll");
  // The first positioned event gives the place; later events without one use it.
  p = send({at("mm", 0.5, 0.5), button("md", 0), ev("mm"), button("mu", 0)});
  ASSERT_EQ(p.size(), 4u);
  for (const auto& e : p) {
    EXPECT_DOUBLE_EQ(e.x, 2560);
    EXPECT_DOUBLE_EQ(e.y, 460);
  }
  // The dropped down of the left button left nothing held: the first move is not a drag.
  EXPECT_EQ(p[0].type, int(MouseEventType::Moved));
  EXPECT_EQ(p[1].type, int(MouseEventType::LeftDown));
  EXPECT_EQ(p[2].type, int(MouseEventType::LeftDragged));
}

TEST_F(InputInjectorTest, ChoosesTheDragByHeldButtons) {
  struct Case {
    std::vector<int64_t> held;
    int type;
    int button;
  };
  const Case cases[] = {
      {{}, 5, int(MouseButton::Left)},
      {{0}, 6, int(MouseButton::Left)},
      {{0, 2}, 6, int(MouseButton::Left)},
      {{2}, 7, int(MouseButton::Right)},
      {{1}, 27, int(MouseButton::Center)},
      {{1, 2}, 7, int(MouseButton::Center)},  // the button argument follows the first held button
      {{3}, 27, int(MouseButton::Center)},
  };
  for (const auto& c : cases) {
    for (auto b : c.held) send({button("md", b)});
    auto p = send({at("mm", 0.5, 0.5)});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].type, c.type) << c.held.size();
    EXPECT_EQ(p[0].button, c.button) << c.held.size();
    for (auto b : c.held) send({button("mu", b)});
    now += 10;
  }
}

TEST_F(InputInjectorTest, CountsClicks) {
  auto click = [&](int64_t b, double x, double y) {
    auto p = send({at("mm", x, y), button("md", b), button("mu", b)});
    return std::make_pair(p[1].clicks, p[2].clicks);
  };
  bounds = {0, 0, 1000, 1000};
  EXPECT_EQ(click(0, 0.5, 0.5), std::make_pair(int64_t(1), int64_t(1)));
  now += 0.3;
  EXPECT_EQ(click(0, 0.504, 0.503), std::make_pair(int64_t(2), int64_t(2)));  // 4 and 3 points away
  now += 0.39;
  EXPECT_EQ(click(0, 0.5, 0.5), std::make_pair(int64_t(3), int64_t(3)));
  now += 0.41;  // a pause of 0.4 s or more restarts
  EXPECT_EQ(click(0, 0.5, 0.5).first, 1);
  now += 0.1;
  EXPECT_EQ(click(0, 0.505, 0.5).first, 1);  // 5 points away restarts
  now += 0.1;
  EXPECT_EQ(click(0, 0.505, 0.505).first, 1);
  now += 0.1;
  EXPECT_EQ(click(2, 0.505, 0.505).first, 1);  // another button restarts
  now += 0.1;
  EXPECT_EQ(click(2, 0.505, 0.505).first, 2);
  // Button events carry their types and buttons.
  auto p = send({button("md", 1), button("mu", 1), button("md", 2), button("mu", 2), button("md", 0), button("mu", 0)});
  std::vector<std::pair<int, int>> kinds;
  for (auto& x : p) kinds.push_back({x.type, x.button});
  EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{{25, 2}, {26, 2}, {3, 1}, {4, 1}, {1, 0}, {2, 0}}));
  // An up reports the count of the latest down, whichever button that was.
  now += 10;
  p = send({button("md", 0), button("md", 2), button("mu", 0)});
  EXPECT_EQ(p[2].clicks, 1);
  // Without b nothing happens.
  EXPECT_TRUE(send({ev("md"), ev("mu")}).empty());
}

TEST_F(InputInjectorTest, RoundsTheWheelWithInvertedSigns) {
  struct Case {
    std::optional<double> dx, dy;
    bool posts;
    int32_t v, h;
  };
  const Case cases[] = {
      {std::nullopt, 0.4, false, 0, 0},  {std::nullopt, 0.5, true, -1, 0}, {std::nullopt, -2.5, true, 3, 0},
      {std::nullopt, 120, true, -120, 0}, {3.5, std::nullopt, true, 0, -4}, {-1.49, 0.2, true, 0, 1},
      {std::nullopt, std::nullopt, false, 0, 0}, {std::nullopt, 1e12, true, -InputInjector::kMaxWheelPixels, 0},
      {-1e300, -4000.4, true, InputInjector::kMaxWheelPixels, InputInjector::kMaxWheelPixels},
      {4001, std::nullopt, true, 0, -InputInjector::kMaxWheelPixels},
  };
  for (const auto& c : cases) {
    auto p = send({wheel(c.dx, c.dy)});
    ASSERT_EQ(p.size(), c.posts ? 1u : 0u);
    if (!c.posts) continue;
    EXPECT_EQ(p[0].vertical, c.v);
    EXPECT_EQ(p[0].horizontal, c.h);
  }
}

TEST_F(InputInjectorTest, KeepsModifierFlags) {
  auto p = send({key("kd", "ShiftLeft"), key("kd", "KeyA")});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].kind, "flags");
  EXPECT_EQ(p[0].key, 56);
  EXPECT_TRUE(p[0].down);
  EXPECT_EQ(p[0].flags, 0x20000u);
  EXPECT_EQ(p[1].kind, "key");
  EXPECT_EQ(p[1].key, 0);
  EXPECT_EQ(p[1].flags, 0x20000u);
  // The other Shift key's release clears the flag.
  p = send({key("ku", "ShiftRight"), key("ku", "KeyA")});
  EXPECT_EQ(p[0].kind, "flags");
  EXPECT_EQ(p[0].key, 60);
  EXPECT_FALSE(p[0].down);
  EXPECT_EQ(p[0].flags, 0u);
  EXPECT_EQ(p[1].flags, 0u);
  // Flags accumulate and mark mouse and wheel events too.
  p = send({key("kd", "ControlLeft"), key("kd", "MetaLeft"), at("mm", 0.1, 0.1), wheel(std::nullopt, 10)});
  EXPECT_EQ(p[1].flags, 0x140000u);
  EXPECT_EQ(p[2].flags, 0x140000u);
  EXPECT_EQ(p[3].flags, 0x140000u);
  // CapsLock is an ordinary key; unknown names and missing codes post nothing.
  p = send({key("kd", "CapsLock")});
  EXPECT_EQ(p[0].kind, "key");
  EXPECT_EQ(p[0].key, 57);
  EXPECT_EQ(p[0].flags, 0x140000u);
  EXPECT_TRUE(send({key("kd", "NumpadParenLeft"), key("kd", "keya"), ev("kd"), ev("ku"), ev("zz")}).empty());
  // Releasing a modifier that is not held still posts its change, flags unchanged.
  p = send({key("ku", "AltLeft")});
  EXPECT_EQ(p[0].kind, "flags");
  EXPECT_EQ(p[0].flags, 0x140000u);
}

}  // namespace

TEST_F(InputInjectorTest, AMessageOfNoKnownKindDoesNotStopTheInput) {
  // An empty or unknown kind posts nothing, and what follows it is still applied.
  for (const auto& e : {ev(""), ev("zz"), key("kd", "KeyA")}) injector.handle(e);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (injector.load().pending > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(injector.load().pending, 0u) << "the input stopped at a message of no known kind";
  injector.flush();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key, KeyMap::virtualKey().at("KeyA"));
}
