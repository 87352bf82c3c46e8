#pragma once
// Types characters on an X server by keysym, whatever its keyboard layout: with a key of the
// current keymap that produces the character and the modifiers its shift level needs, or else
// with a spare key code (one the keymap leaves empty) bound to the character's keysym for the
// moment of the press and emptied again by tidy() a little later. The binding has to outlive the
// press for a while: an X client reads the key's symbols when it handles the press, which may be
// after the next request of ours. (A client that has never looked a key up loads the keymap at its
// first key press; Xlib then misses a key bound just before that. Keyboard clients read the keymap
// when they start.)
//
// The keymap is read through XKB and read again when the server reports a change.
//
// Threading: one typer is used from one thread (the input queue), on the display it is given,
// which must outlive it and which nobody else reads events from.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace td::platform {

class XKeysymTyper {
 public:
  // A key and the real modifiers (a core state mask) that give a character at its level.
  struct KeyChoice {
    KeyCode keycode = 0;
    unsigned mods = 0;
    KeySym keysym = NoSymbol;
    bool operator==(const KeyChoice&) const = default;
  };

  // Nothing when the server has no XKB extension.
  static std::unique_ptr<XKeysymTyper> create(Display* display);
  ~XKeysymTyper();  // empties every spare key it bound
  // Its display's connection is lost: the typer asks nothing of the server any more, its
  // destructor included. Nothing but the destructor may be called afterwards.
  void abandon();
  XKeysymTyper(const XKeysymTyper&) = delete;
  XKeysymTyper& operator=(const XKeysymTyper&) = delete;

  // The character an X client reads for a keysym (0 for none), and the keysym for a character.
  // A line feed counts as Return, which is what a keyboard types for it.
  static char32_t characterOf(KeySym keysym);
  static KeySym keysymFor(char32_t character);

  // The best key of the current keymap and group for the character: the fewest modifiers, keypad
  // keys last, then the lowest key code. Only modifiers that a key press sets (not locks) count.
  std::optional<KeyChoice> lookup(char32_t character);
  // Whether pressing the key now, with the server's current modifier state, gives the character.
  bool produces(KeyCode keycode, char32_t character);
  // Types the character (press and release) with the modifiers it needs; the modifier keys held
  // before are released for the moment and pressed again after. False when the keymap has no key
  // for it and no spare key code is left.
  bool type(char32_t character);
  // Empties the spare keys whose last press is at least `age` ago, except those bound to the
  // characters in `keep`; true while others remain bound.
  bool tidy(std::chrono::milliseconds age, const std::set<char32_t>& keep = {});

  // Key codes without symbols that the typer may bind (tests).
  const std::vector<KeyCode>& spareKeys() const { return spares_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Binding {
    KeySym keysym;
    Clock::time_point usedAt;
  };

  explicit XKeysymTyper(Display* display, int xkbEvent);
  void refreshIfChanged();
  void load();
  KeySym translate(KeyCode keycode, unsigned mods, int group) const;
  std::optional<unsigned> levelMods(KeyCode keycode, int group, int level) const;
  std::optional<KeyCode> bindSpare(KeySym keysym);
  void unbind(KeyCode keycode);
  void pressWith(KeyCode keycode, unsigned mods, bool capsLockOff);
  std::optional<KeyCode> modifierKey(unsigned bit) const;

  Display* display_;
  int xkbEvent_;
  XkbDescPtr xkb_ = nullptr;
  bool stale_ = true;
  unsigned pressableMods_ = 0;             // modifiers that some non-locking key sets
  std::vector<KeyCode> spares_;
  size_t nextSpare_ = 0;
  std::map<KeyCode, Binding> bound_;       // spare keys bound by us
};

}  // namespace td::platform
