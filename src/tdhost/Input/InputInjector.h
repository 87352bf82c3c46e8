#pragma once
// The host's input sink when it streams the real screen: turns the viewers' input messages into
// system input events, keeping the state a real device implies: where the pointer is, which
// buttons are held (to choose drag events), which modifiers are down (to flag every event) and
// the last click (to count double and triple clicks). Pointer coordinates arrive normalised to
// the streamed picture and are mapped onto the captured display's bounds, read at each event.
// A key that carries the character the viewer's layout produced ("key"), and committed text
// ("tx"), are typed as characters when the host's layout would give something else. Such a key
// repeats as the viewer's keyboard repeats it (each "kd" with `repeat` types the character
// again), and a key bound for its character stays bound until the key is released; a key pressed
// as itself is held down, and this computer's own auto-repeat repeats it, so its repeats are
// ignored.
//
// Threading: handle() may be called from any thread; everything else runs on the serial queue
// "tdhost.input", where all state lives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/SerialQueue.h"
#include "platform/EventPoster.h"

namespace td {

class InputInjector : public InputSink {
 public:
  // bounds: the captured display's bounds in global points (the capturer's displayBounds).
  // The most a single wheel message may scroll on each axis, in pixels (at about 100 pixels per
  // wheel notch, 40 notches): larger deltas are clamped to it, so no message floods the system
  // with wheel events.
  static constexpr int32_t kMaxWheelPixels = 4000;

  explicit InputInjector(std::function<Rect()> bounds);
  InputInjector(std::function<Rect()> bounds, std::unique_ptr<platform::EventPoster> poster,
                std::function<double()> wallClock = nullptr);
  ~InputInjector() override;

  void handle(const InputEvent& event) override;

  // Whether posted events can take effect (X11: the XTest extension is available). Waits for
  // the input queue.
  bool canPostEvents();

  // Waits until every event handed in so far has been applied (tests, shutdown).
  void flush();

  // The code points of UTF-8 text (malformed bytes skipped), and the one printable character of
  // a key's text, if it is exactly one.
  static std::vector<char32_t> utf8Characters(const std::string& text);
  static std::optional<char32_t> singleCharacter(const std::string& text);
  // How long after typing the poster is asked to undo its temporary key bindings.
  static constexpr std::chrono::milliseconds kTidyDelay{500};

 private:
  struct Point {
    double x = 0, y = 0;
  };
  struct Click {
    int64_t button = -1;
    double at = 0;
    Point pos;
    int64_t count = 0;
  };

  void apply(const InputEvent& event);
  bool applyTypedKey(const InputEvent& event);
  void typeText(const std::string& text);
  void afterTyping();
  static platform::MouseButton buttonFor(int64_t b);

  std::function<Rect()> bounds_;
  std::unique_ptr<platform::EventPoster> poster_;
  std::function<double()> wallClock_;
  // On queue_:
  std::optional<Point> position_;  // none until the first event with both coordinates
  std::set<int64_t> buttonsDown_;
  uint64_t flags_ = 0;
  Click lastClick_;
  std::map<std::string, char32_t> typedKeys_;  // held keys whose press typed this character instead
  bool tidyPending_ = false;
  SerialQueue queue_{"tdhost.input"};  // last: its thread stops before the state goes away
};

}  // namespace td
