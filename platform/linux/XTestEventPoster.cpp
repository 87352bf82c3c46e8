/*
 * Turns pointer, wheel, key and character requests into X events on one connection that is opened
 * on demand. The calls that send input get their display from connect(), and without one they do
 * nothing or return a fallback answer. Characters go through a typer that lives on the same
 * connection, so the two are dropped together, typer first. The cleanup calls, tidy() and
 * undoTemporaryChanges(), use only a connection that is already there and never open one.
 */
#include "platform/linux/XTestEventPoster.h"

#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "TDCore/KeyMap.h"

#include "TDCore/Clock.h"

namespace td::platform {

namespace {

constexpr int64_t kRetryMs = 2000;

// Virtual key code (the index) → evdev key code; 0 where the key has no Linux counterpart
// (Fn and the unnamed codes).
constexpr int kEvdev[128] = {
    KEY_A, KEY_S, KEY_D, KEY_F, KEY_H, KEY_G, KEY_Z, KEY_X, KEY_C, KEY_V,                       // 0-9
    KEY_102ND, KEY_B, KEY_Q, KEY_W, KEY_E, KEY_R, KEY_Y, KEY_T, KEY_1, KEY_2,                   // 10-19
    KEY_3, KEY_4, KEY_6, KEY_5, KEY_EQUAL, KEY_9, KEY_7, KEY_MINUS, KEY_8, KEY_0,               // 20-29
    KEY_RIGHTBRACE, KEY_O, KEY_U, KEY_LEFTBRACE, KEY_I, KEY_P, KEY_ENTER, KEY_L, KEY_J,         // 30-38
    KEY_APOSTROPHE,                                                                             // 39
    KEY_K, KEY_SEMICOLON, KEY_BACKSLASH, KEY_COMMA, KEY_SLASH, KEY_N, KEY_M, KEY_DOT, KEY_TAB,  // 40-48
    KEY_SPACE,                                                                                  // 49
    KEY_GRAVE, KEY_BACKSPACE, 0, KEY_ESC, KEY_RIGHTMETA, KEY_LEFTMETA, KEY_LEFTSHIFT,           // 50-56
    KEY_CAPSLOCK, KEY_LEFTALT, KEY_LEFTCTRL,                                                    // 57-59
    KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTCTRL, 0 /* Fn */, KEY_F17, KEY_KPDOT, 0,             // 60-66
    KEY_KPASTERISK, 0, KEY_KPPLUS,                                                              // 67-69
    0, KEY_NUMLOCK, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE, KEY_KPSLASH, KEY_KPENTER, 0,        // 70-77
    KEY_KPMINUS, KEY_F18,                                                                       // 78-79
    KEY_F19, KEY_KPEQUAL, KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6,        // 80-88
    KEY_KP7,                                                                                    // 89
    KEY_F20, KEY_KP8, KEY_KP9, KEY_YEN, KEY_RO, KEY_KPCOMMA, KEY_F5, KEY_F6, KEY_F7, KEY_F3,    // 90-99
    KEY_F8, KEY_F9, KEY_HANJA, KEY_F11, KEY_HANGEUL, KEY_F13, KEY_F16, KEY_F14, 0, KEY_F10,     // 100-109
    KEY_COMPOSE, KEY_F12, 0, KEY_F15, KEY_INSERT, KEY_HOME, KEY_PAGEUP, KEY_DELETE, KEY_F4,     // 110-118
    KEY_END,                                                                                    // 119
    KEY_F2, KEY_PAGEDOWN, KEY_F1, KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_UP, 0,                     // 120-127
};

unsigned int xButton(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return 1;
    case MouseButton::Right: return 3;
    case MouseButton::Center: return 2;
  }
  // Reached only for a value outside the enumerators above, which then counts as the middle
  // button.
  return 2;
}

}  // namespace

std::unique_ptr<EventPoster> makeEventPoster() { return std::make_unique<XTestEventPoster>(); }

// PC keys numbered from KeyMap::kPcKeys on.
constexpr int kPcEvdev[] = {KEY_SYSRQ /* PrintScreen */};

std::optional<int> XTestEventPoster::evdevCode(uint16_t virtualKey) {
  // The extra PC keys are tried first; a code past the end of their table falls through to the
  // checks below.
  if (virtualKey >= KeyMap::kPcKeys && std::size_t(virtualKey - KeyMap::kPcKeys) < std::size(kPcEvdev))
    return kPcEvdev[virtualKey - KeyMap::kPcKeys];
  // The range test has to come before the table read. A 0 entry can mean "no such key" because
  // evdev reserves code 0.
  if (virtualKey >= 128 || kEvdev[virtualKey] == 0) return std::nullopt;
  return kEvdev[virtualKey];
}

XTestEventPoster::~XTestEventPoster() { disconnect(); }

void XTestEventPoster::disconnect() {
  // The typer's destructor sends requests to empty its spare keys, so on a lost connection it must
  // be told to stay silent before it is destroyed. A typer exists only while connection_ is set,
  // so connection_ needs no null test here.
  if (typer_ && connection_->lost()) typer_->abandon();
  typer_.reset();
  connection_.reset();
  hasXTest_ = false;
}

Display* XTestEventPoster::connect() {
  // Another connection broke since: this one may have lost its server too while it was idle,
  // and the first event after the display came back would go nowhere. Look before using it.
  if (connection_ && X11Connection::losses() != lossesSeen_) {
    // Noted before the probe, so that an idle connection is probed once per change of the count
    // and not at every event.
    lossesSeen_ = X11Connection::losses();
    connection_->stillThere();
  }
  // A live connection to a server without XTest is kept and gives null, which avoids reconnecting
  // again and again to the same server.
  if (connection_ && !connection_->lost()) return hasXTest_ ? connection_->display() : nullptr;
  // Comes before the time check, so a lost connection is let go even when it is too early for a
  // new attempt.
  disconnect();
  int64_t now = monotonicMs();
  if (now < nextAttemptMs_) return nullptr;
  // Set before the attempt so that a failed one counts too: after a failure at 5000 ms, calls up
  // to 6999 return null and the call at 7000 tries again.
  nextAttemptMs_ = now + kRetryMs;
  lossesSeen_ = X11Connection::losses();
  try {
    connection_ = X11Connection::open();
  } catch (const std::exception&) {
    return nullptr;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  hasXTest_ = XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor);
  // May leave typer_ null, when the server has no XKB. Pointer, wheel and key events still work
  // then, so the character methods test typer_ separately.
  if (hasXTest_) typer_ = XKeysymTyper::create(connection_->display());
  return hasXTest_ ? connection_->display() : nullptr;
}

// Asking may itself open the connection. The answer is also false during the pause between two
// attempts.
bool XTestEventPoster::canPost() { return connect() != nullptr; }

void XTestEventPoster::postMouse(MouseEventType type, double x, double y, MouseButton button, int64_t,
                                 uint64_t) {
  Display* display = connect();
  if (!display) return;
  // Screen -1 means the screen the pointer is on. The motion goes first so that the button acts at
  // the new position.
  XTestFakeMotionEvent(display, -1, int(std::lround(x)), int(std::lround(y)), CurrentTime);
  switch (type) {
    case MouseEventType::LeftDown:
    case MouseEventType::RightDown:
    case MouseEventType::OtherDown:
      XTestFakeButtonEvent(display, xButton(button), True, CurrentTime);
      break;
    case MouseEventType::LeftUp:
    case MouseEventType::RightUp:
    case MouseEventType::OtherUp:
      XTestFakeButtonEvent(display, xButton(button), False, CurrentTime);
      break;
    default:
      break;  // moves and drags: the motion above, with the buttons as they are held
  }
  // Xlib buffers requests; without the flush the event could wait there until some later call.
  XFlush(display);
}

// Uses connection_ unchecked and does not flush: the caller must have had a display from connect()
// and flushes afterwards.
void XTestEventPoster::clicks(unsigned int button, int count) {
  Display* display = connection_->display();
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
}

void XTestEventPoster::postScroll(int32_t vertical, int32_t horizontal, uint64_t) {
  Display* display = connect();
  if (!display) return;
  wheelVertical_ += vertical;
  wheelHorizontal_ += horizontal;
  // Whole clicks go out; what is left (with its sign) waits for the next wheel event.
  int64_t up = wheelVertical_ / kPixelsPerClick;
  // Integer division rounds toward zero, so the remainder keeps its sign. Starting from 0, a
  // vertical 250 gives 2 clicks and leaves 50; a following -70 makes that -20, which gives no
  // click.
  int64_t left = wheelHorizontal_ / kPixelsPerClick;
  wheelVertical_ -= up * kPixelsPerClick;
  wheelHorizontal_ -= left * kPixelsPerClick;
  // When up is 0 the count is 0 too, so the button chosen does not matter. The cap bounds one
  // event's burst and keeps the count within int; clicks above it are dropped, as their pixels are
  // already subtracted.
  clicks(up > 0 ? 4 : 5, int(std::min<int64_t>(std::llabs(up), 1000)));
  clicks(left > 0 ? 6 : 7, int(std::min<int64_t>(std::llabs(left), 1000)));
  XFlush(display);
}

void XTestEventPoster::postKey(uint16_t virtualKey, bool down, uint64_t) {
  auto code = evdevCode(virtualKey);
  if (!code) return;
  Display* display = connect();
  if (!display) return;
  // Virtual key 0 maps to KEY_A, evdev 30, and is sent as X key code 38.
  XTestFakeKeyEvent(display, unsigned(*code + 8), down ? True : False, CurrentTime);
  XFlush(display);
}

void XTestEventPoster::postFlagsChanged(uint16_t virtualKey, bool down, uint64_t flags) {
  postKey(virtualKey, down, flags);
}

bool XTestEventPoster::keyProduces(uint16_t virtualKey, char32_t character) {
  auto code = evdevCode(virtualKey);
  if (!code || !connect() || !typer_) return true;  // nothing better to do than press the key
  return typer_->produces(KeyCode(*code + 8), character);
}

// False covers a missing display or typer as well as a character the typer could not type.
bool XTestEventPoster::typeCharacter(char32_t character) {
  if (!connect() || !typer_) return false;
  return typer_->type(character);
}

EventPoster::Typing XTestEventPoster::typeCharacters(const char32_t* text, size_t size, size_t limit) {
  // Without a typer the characters count as dealt with but not typed, so the caller moves on and
  // does not retry: size 10 and limit 4 give 4 done, 0 typed.
  if (!connect() || !typer_) return Typing{std::min(size, limit), 0, std::nullopt};
  const auto progress = typer_->typeSome(text, size, limit);
  return Typing{progress.done, progress.typed, progress.retryAt};
}

void XTestEventPoster::undoTemporaryChanges() {
  if (!connection_ || connection_->lost() || !typer_) return;
  // Age 0 takes in spare keys pressed just now, and no characters are kept. XSync then waits until
  // the server has handled the change.
  typer_->tidy(std::chrono::milliseconds(0));
  XSync(connection_->display(), False);
}

// True while spare keys remain bound, so the caller knows to call again; without a live connection
// there is nothing left to empty.
bool XTestEventPoster::tidy(const std::set<char32_t>& held) {
  if (!connection_ || connection_->lost() || !typer_) return false;
  return typer_->tidy(kBindingLife, held);
}

}  // namespace td::platform
