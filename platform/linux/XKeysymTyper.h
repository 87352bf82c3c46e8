#pragma once
// Types characters on an X server by keysym, whatever its keyboard layout: with a key of the
// current keymap that produces the character and the modifiers its shift level needs, or else
// with a spare key code (one the keymap leaves empty) bound to the character's keysym for the
// moment of the press and emptied again by tidy() a little later. A spare key holds up to four
// characters, one per shift level (with the keymap's own type for Shift and the level-three
// shift), and the characters a text still needs are bound in one keymap change for as many spare
// keys as are free, so a long text of characters the layout lacks changes the keymap once per
// batch rather than once per character. The binding has to outlive the press for a while: an X
// client reads the key's symbols when it handles the press, which may be after the next request
// of ours; a spare key is bound again no sooner than 100 ms after its last press. (A client that has never looked a key up loads the keymap at its
// first key press; Xlib then misses a key bound just before that. Keyboard clients read the keymap
// when they start.)
//
// The keymap is read through XKB and read again when the server reports a change.
//
// A batch is sent as one XKB request for the range of key codes from the first spare key changed
// to the last; the keys between go with the symbols last read from the server, unchanged.
//
// Threading: one typer is used from one thread (the input queue), on the display it is given,
// which must outlive it and which nobody else reads events from.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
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
  // A line feed counts as Return, which is what a keyboard types for it; other control
  // characters than Tab, line feed and carriage return have no keysym here.
  static char32_t characterOf(KeySym keysym);
  static KeySym keysymFor(char32_t character);

  // The best key of the current keymap and group for the character: the fewest modifiers, keypad
  // keys last, then the lowest key code. Only modifiers that a key press sets (not locks) count.
  std::optional<KeyChoice> lookup(char32_t character);
  // Whether pressing the key now, with the server's current modifier state, gives the character.
  bool produces(KeyCode keycode, char32_t character);
  // Types the character (press and release) with the modifiers it needs; the modifier keys held
  // before are released for the moment and pressed again after. False when the keymap has no key
  // for it and no spare key code is left. May wait until a spare key is free to bind again.
  bool type(char32_t character);

  // How far typeSome() got: `done` characters of the text were dealt with (`typed` of them typed,
  // the others cannot be typed at all); when it stopped early, the time at which a spare key may
  // be bound again.
  struct Progress {
    size_t done = 0;
    size_t typed = 0;
    std::optional<std::chrono::steady_clock::time_point> retryAt;
  };
  // Types characters from the start of the text, at most `limit`, without waiting: it stops where
  // a character needs a spare key and every spare key was pressed too recently to bind again.
  Progress typeSome(const char32_t* text, size_t size, size_t limit);

  // Empties the spare keys whose last press is at least `age` ago, except those bound to the
  // characters in `keep`, in one keymap change; true while others remain bound.
  bool tidy(std::chrono::milliseconds age, const std::set<char32_t>& keep = {});
  // How many keymap changes the typer has made (binding and emptying spare keys).
  uint64_t keymapChanges() const { return keymapChanges_; }
  // Characters one spare key holds (1 to kMaxLevels), as the current keymap allows.
  size_t levelsPerSpare() const { return spareLevelMods_.size(); }
  static constexpr size_t kMaxLevels = 4;

  // Key codes without symbols that the typer may bind (tests).
  const std::vector<KeyCode>& spareKeys() const { return spares_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Binding {
    KeySym keysyms[kMaxLevels] = {NoSymbol, NoSymbol, NoSymbol, NoSymbol};  // by shift level
    std::vector<unsigned> levelMods;  // the modifiers of each level
    Clock::time_point usedAt;
  };

  explicit XKeysymTyper(Display* display, int xkbEvent);
  void refreshIfChanged();
  void load();
  void chooseSpareType();
  KeySym translate(KeyCode keycode, unsigned mods, int group) const;
  std::optional<unsigned> levelMods(KeyCode keycode, int group, int level) const;
  std::optional<KeyChoice> keymapChoice(char32_t character);
  std::optional<KeyChoice> boundChoice(KeySym keysym) const;
  std::vector<KeySym> batchFrom(const char32_t* text, size_t size);
  bool bindBatch(const std::vector<KeySym>& keysyms, std::optional<Clock::time_point>& retryAt);
  void changeSpares(const std::map<KeyCode, std::vector<KeySym>>& keys);
  void pressWith(KeyCode keycode, unsigned mods, bool capsLockOff);
  std::optional<KeyCode> modifierKey(unsigned bit) const;

  Display* display_;
  int xkbEvent_;
  XkbDescPtr xkb_ = nullptr;
  bool stale_ = true;
  unsigned pressableMods_ = 0;             // modifiers that some non-locking key sets
  int spareType_ = XkbOneLevelIndex;       // the key type spare keys are bound with
  std::vector<unsigned> spareLevelMods_{0};  // the modifiers of each of its levels
  std::vector<KeyCode> spares_;
  std::map<KeyCode, Binding> bound_;       // spare keys bound by us
  uint64_t keymapChanges_ = 0;
};

}  // namespace td::platform
