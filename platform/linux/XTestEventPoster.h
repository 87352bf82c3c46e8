#pragma once
// EventPoster on X11 through the XTest extension, on the display named by DISPLAY.
// - Pointer: XTestFakeMotionEvent to the position (global pixels = points), then the button:
//   left → X button 1, right → 3, center → 2. X applications count clicks themselves, so the
//   click state is not sent.
// - Keys: the virtual key code goes through a table to the Linux evdev key code; the X key code
//   is evdev + 8 (the evdev keyboard rules every current X server uses). A modifier change is the
//   modifier key's own press or release; X keeps the modifier state from those, so the flags of
//   other events are not sent.
// - Wheel: pixels accumulate per axis into clicks of kPixelsPerClick pixels (button 4 up, 5 down,
//   6 left, 7 right); the remainder is kept for the next event.
// - Characters: XKeysymTyper on the same connection (the keymap's own key for a character, or a
//   spare key code bound to its keysym for a moment).
// Connects on first use, and again after a lost connection (at most every two seconds). Nothing
// is asked of a lost connection, not even to empty the spare keys bound on it.
//
// Threading: used from one serial queue (the input queue).
#include <chrono>
#include <optional>

#include "platform/EventPoster.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/XKeysymTyper.h"

namespace td::platform {

class XTestEventPoster : public EventPoster {
 public:
  // One wheel click per this many pixels: a browser reports about 100 pixels per wheel notch.
  static constexpr int32_t kPixelsPerClick = 100;

  XTestEventPoster() = default;
  ~XTestEventPoster() override;
  XTestEventPoster(const XTestEventPoster&) = delete;
  XTestEventPoster& operator=(const XTestEventPoster&) = delete;

  bool canPost() override;
  void postMouse(MouseEventType type, double x, double y, MouseButton button, int64_t clickState,
                 uint64_t flags) override;
  void postScroll(int32_t vertical, int32_t horizontal, uint64_t flags) override;
  void postKey(uint16_t virtualKey, bool down, uint64_t flags) override;
  void postFlagsChanged(uint16_t virtualKey, bool down, uint64_t flags) override;
  bool keyProduces(uint16_t virtualKey, char32_t character) override;
  bool typeCharacter(char32_t character) override;
  Typing typeCharacters(const char32_t* text, size_t size, size_t limit) override;
  bool tidy(const std::set<char32_t>& held) override;
  void undoTemporaryChanges() override;

  // How long a spare key stays bound to the symbol it typed, at least.
  static constexpr std::chrono::milliseconds kBindingLife{300};

  // The Linux evdev key code of a virtual key code, if the key exists on Linux keyboards.
  static std::optional<int> evdevCode(uint16_t virtualKey);

 private:
  Display* connect();
  // Lets go of the connection (without a word to the server when it is lost).
  void disconnect();
  void clicks(unsigned int button, int count);

  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<XKeysymTyper> typer_;  // on connection_; goes before it
  bool hasXTest_ = false;
  int64_t nextAttemptMs_ = 0;
  uint64_t lossesSeen_ = 0;  // X11Connection::losses() when the connection was last known good
  int64_t wheelVertical_ = 0, wheelHorizontal_ = 0;  // pixels not yet posted
};

}  // namespace td::platform
