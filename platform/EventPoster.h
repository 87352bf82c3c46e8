#pragma once
// Posting input events to the system as if a local mouse and keyboard produced them. The input
// injector (tdhost) keeps the portable rules (pointer mapping, drag choice, click counting, wheel
// rounding, modifier state); a back end per platform implements this interface (X11: XTest).
//
// Threading: one poster is used from one serial queue (the input queue).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace td::platform {

// Mouse event kinds; the values are the Core Graphics event type numbers.
enum class MouseEventType {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};

enum class MouseButton { Left = 0, Right = 1, Center = 2 };

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Whether posted events can take effect (the permission or facility the system requires).
  virtual bool canPost() = 0;

  // A mouse event at (x, y) in global display points. clickState is the click count of a button
  // event (0: none).
  virtual void postMouse(MouseEventType type, double x, double y, MouseButton button, int64_t clickState,
                         uint64_t flags) = 0;
  // A wheel event in pixels at the pointer; positive vertical scrolls up (content moves down),
  // positive horizontal scrolls left.
  virtual void postScroll(int32_t vertical, int32_t horizontal, uint64_t flags) = 0;
  // A key press or release by virtual key code (KeyMap); unknown codes post nothing.
  virtual void postKey(uint16_t virtualKey, bool down, uint64_t flags) = 0;
  // A modifier key's change: flags holds the modifier flags after the change.
  virtual void postFlagsChanged(uint16_t virtualKey, bool down, uint64_t flags) = 0;

  // Characters, for viewers whose keyboard layout differs from the system's. keyProduces tells
  // whether pressing the key now, with the modifiers held, gives exactly that character (then the
  // key itself is pressed and released as usual). typeCharacter types one character by itself,
  // with whatever key and modifiers the system's layout needs for it, and leaves the held
  // modifiers as they were; false when it cannot be typed. A back end without characters presses
  // the keys it is given.
  virtual bool keyProduces(uint16_t virtualKey, char32_t character) {
    (void)virtualKey, (void)character;
    return true;
  }
  virtual bool typeCharacter(char32_t character) {
    (void)character;
    return false;
  }
  // How far typeCharacters() got: `done` characters were dealt with (`typed` of them typed, the
  // others cannot be typed); when it stopped early, the time from which it can go on.
  struct Typing {
    size_t done = 0;
    size_t typed = 0;
    std::optional<std::chrono::steady_clock::time_point> retryAt;
  };
  // Types characters from the start of the text, at most `limit`, as far as it can without
  // waiting (a back end that must wait before it can type more says until when).
  virtual Typing typeCharacters(const char32_t* text, size_t size, size_t limit) {
    Typing typing;
    for (; typing.done < size && typing.done < limit; ++typing.done)
      if (typeCharacter(text[typing.done])) ++typing.typed;
    return typing;
  }
  // Undoes temporary changes made for typing (keys bound for a moment) that were used long
  // enough ago, but keeps those for the characters in `held` (their keys are still down on the
  // viewer's side and will type again); called by the injector a little while after it typed and
  // after such a key's release. True while some remain.
  virtual bool tidy(const std::set<char32_t>& held) {
    (void)held;
    return false;
  }
  // Undoes every temporary change made for typing now, whatever its age (the process is about to
  // end). Does nothing when the system can no longer be reached.
  virtual void undoTemporaryChanges() {}
};

// The platform's poster (X11: XTest on the display named by DISPLAY, connected on first use).
std::unique_ptr<EventPoster> makeEventPoster();

}  // namespace td::platform
