#include "platform/linux/XKeysymTyper.h"

#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace td::platform {

namespace {

// A spare key bound again this soon after its last press waits for the rest of this time, so
// that clients have read the earlier symbol first.
constexpr auto kRebindPause = std::chrono::milliseconds(100);

bool isKeypad(KeySym keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_9; }

bool isLockKey(KeySym keysym) {
  return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock || keysym == XK_Scroll_Lock;
}

}  // namespace

std::unique_ptr<XKeysymTyper> XKeysymTyper::create(Display* display) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return nullptr;
  // Changes of the keymap arrive as events; the typer reads them before each use.
  XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  return std::unique_ptr<XKeysymTyper>(new XKeysymTyper(display, event));
}

XKeysymTyper::XKeysymTyper(Display* display, int xkbEvent) : display_(display), xkbEvent_(xkbEvent) {}

XKeysymTyper::~XKeysymTyper() {
  if (display_) {
    tidy(std::chrono::milliseconds(0));
    XSync(display_, False);
  }
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void XKeysymTyper::abandon() {
  bound_.clear();
  display_ = nullptr;
}

char32_t XKeysymTyper::characterOf(KeySym keysym) { return char32_t(xkb_keysym_to_utf32(xkb_keysym_t(keysym))); }

KeySym XKeysymTyper::keysymFor(char32_t character) {
  // Of the control characters only these three are typed; the others have no key to type them
  // (U+0000 would match every key without a character, such as Control).
  if (character < 0x20 && character != U'\t' && character != U'\n' && character != U'\r') return NoSymbol;
  if (character == U'\n') character = U'\r';
  return KeySym(xkb_utf32_to_keysym(uint32_t(character)));
}

void XKeysymTyper::refreshIfChanged() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == xkbEvent_ || event.type == MappingNotify) stale_ = true;
  }
  if (stale_) load();
}

void XKeysymTyper::load() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  stale_ = false;
  pressableMods_ = 0;
  if (!xkb_) return;
  const bool firstLoad = spares_.empty() && bound_.empty();
  std::vector<KeyCode> kept;
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    bool empty = true;
    for (int i = 0; i < XkbKeyNumSyms(xkb_, kc); ++i)
      if (XkbKeySymsPtr(xkb_, kc)[i] != NoSymbol) empty = false;
    const bool ours = bound_.count(KeyCode(kc)) > 0;
    // The spare keys are the empty ones of the first keymap; one that someone else has bound
    // since is no longer spare.
    const bool wasSpare = firstLoad || std::find(spares_.begin(), spares_.end(), KeyCode(kc)) != spares_.end();
    if (wasSpare && (empty || ours)) kept.push_back(KeyCode(kc));
    const unsigned mods = xkb_->map->modmap ? xkb_->map->modmap[kc] : 0;
    if (mods && !empty && !isLockKey(XkbKeySymEntry(xkb_, kc, 0, 0))) pressableMods_ |= mods;
  }
  spares_ = std::move(kept);
  chooseSpareType();
}

// The key type with the most levels (up to kMaxLevels) that Shift and the level-three shift reach
// alone, each level by modifiers a key press sets: more characters per spare key. Other modifiers
// (Ctrl, Alt) would turn a press into a shortcut, locks would depend on the lock state.
void XKeysymTyper::chooseSpareType() {
  spareType_ = XkbOneLevelIndex;
  spareLevelMods_ = {0};
  if (!xkb_->map || !xkb_->map->types) return;
  unsigned allowed = ShiftMask;
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc)
    if (XkbKeyNumGroups(xkb_, kc) > 0 && XkbKeySymEntry(xkb_, kc, 0, 0) == XK_ISO_Level3_Shift && xkb_->map->modmap)
      allowed |= xkb_->map->modmap[kc];
  allowed &= pressableMods_;
  for (int t = 0; t < xkb_->map->num_types; ++t) {
    const XkbKeyTypeRec& type = xkb_->map->types[t];
    if (type.num_levels <= spareLevelMods_.size() || type.num_levels > kMaxLevels || (type.mods.mask & ~allowed))
      continue;
    std::vector<unsigned> levels(type.num_levels, 0);
    std::vector<bool> reached(type.num_levels, false);
    reached[0] = true;
    for (int i = 0; i < type.map_count; ++i) {
      const XkbKTMapEntryRec& entry = type.map[i];
      const unsigned mods = entry.mods.mask;
      if (!entry.active || mods == 0 || entry.level >= type.num_levels || (mods & ~allowed)) continue;
      if (!reached[entry.level] || std::popcount(mods) < std::popcount(levels[entry.level])) {
        levels[entry.level] = mods;
        reached[entry.level] = true;
      }
    }
    if (std::find(reached.begin(), reached.end(), false) != reached.end()) continue;
    // Each level's modifiers must select that level and no other.
    bool distinct = true;
    for (size_t a = 0; a < levels.size(); ++a)
      for (size_t b = a + 1; b < levels.size(); ++b) distinct &= levels[a] != levels[b];
    if (!distinct) continue;
    spareType_ = t;
    spareLevelMods_ = std::move(levels);
  }
}

KeySym XKeysymTyper::translate(KeyCode keycode, unsigned mods, int group) const {
  KeySym keysym = NoSymbol;
  unsigned consumed = 0;
  if (!xkb_ || !XkbTranslateKeyCode(xkb_, keycode, XkbBuildCoreState(mods, group), &consumed, &keysym))
    return NoSymbol;
  return keysym;
}

// The fewest pressable modifiers that select the level; nothing when none does.
std::optional<unsigned> XKeysymTyper::levelMods(KeyCode keycode, int group, int level) const {
  if (level == 0) return 0u;
  XkbKeyTypePtr type = XkbKeyKeyType(xkb_, keycode, group);
  std::optional<unsigned> best;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (!entry.active || entry.level != level) continue;
    const unsigned mods = entry.mods.mask;
    if (mods == 0 || (mods & ~pressableMods_)) continue;
    if (!best || std::popcount(mods) < std::popcount(*best)) best = mods;
  }
  return best;
}

std::optional<XKeysymTyper::KeyChoice> XKeysymTyper::lookup(char32_t character) {
  if (keysymFor(character) == NoSymbol) return std::nullopt;
  refreshIfChanged();
  if (!xkb_) return std::nullopt;
  if (character == U'\n') character = U'\r';
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  std::optional<KeyChoice> best;
  int bestScore = 0;
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    if (bound_.count(KeyCode(kc))) continue;
    const int groups = XkbKeyNumGroups(xkb_, kc);
    if (groups == 0) continue;
    const int group = state.group < groups ? state.group : 0;
    const int levels = XkbKeyGroupWidth(xkb_, kc, group);
    for (int level = 0; level < levels; ++level) {
      const KeySym keysym = XkbKeySymEntry(xkb_, kc, level, group);
      if (keysym == NoSymbol || characterOf(keysym) != character) continue;
      auto mods = levelMods(KeyCode(kc), group, level);
      if (!mods) continue;
      const int score = std::popcount(*mods) * 2 + (isKeypad(keysym) ? 100 : 0);
      if (!best || score < bestScore) {
        best = KeyChoice{KeyCode(kc), *mods, keysym};
        bestScore = score;
      }
    }
  }
  return best;
}

bool XKeysymTyper::produces(KeyCode keycode, char32_t character) {
  refreshIfChanged();
  if (!xkb_) return true;
  if (character == U'\n') character = U'\r';
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  const KeySym keysym = translate(keycode, state.mods, state.group);
  return keysym != NoSymbol && characterOf(keysym) == character;
}

// The keymap's own key for the character, with modifiers that give it under the locks now on.
std::optional<XKeysymTyper::KeyChoice> XKeysymTyper::keymapChoice(char32_t character) {
  auto choice = lookup(character);
  if (!choice) return std::nullopt;
  // Locked modifiers (Caps Lock) stay on: the level must come out right with them.
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  auto gives = [&](unsigned mods) {
    return characterOf(translate(choice->keycode, mods | state.locked_mods, state.group)) ==
           characterOf(choice->keysym);
  };
  if (gives(choice->mods)) return choice;
  if ((pressableMods_ & ShiftMask) && gives(choice->mods ^ ShiftMask)) {
    choice->mods ^= ShiftMask;
    return choice;
  }
  return std::nullopt;
}

std::optional<XKeysymTyper::KeyChoice> XKeysymTyper::boundChoice(KeySym keysym) const {
  for (const auto& [kc, binding] : bound_)
    for (size_t level = 0; level < kMaxLevels; ++level)
      if (binding.keysyms[level] == keysym && level < binding.levelMods.size())
        return KeyChoice{kc, binding.levelMods[level], keysym};
  return std::nullopt;
}

bool XKeysymTyper::type(char32_t character) {
  for (;;) {
    const Progress progress = typeSome(&character, 1, 1);
    if (progress.done) return progress.typed == 1;
    if (!progress.retryAt) return false;
    XSync(display_, False);
    std::this_thread::sleep_until(*progress.retryAt);
  }
}

XKeysymTyper::Progress XKeysymTyper::typeSome(const char32_t* text, size_t size, size_t limit) {
  Progress progress;
  const size_t end = std::min(size, limit);
  refreshIfChanged();
  if (!xkb_) {
    progress.done = end;
    return progress;
  }
  for (; progress.done < end; ++progress.done) {
    const char32_t character = text[progress.done];
    const KeySym wanted = keysymFor(character);
    if (wanted == NoSymbol) continue;
    if (auto choice = keymapChoice(character)) {
      pressWith(choice->keycode, choice->mods, false);
      ++progress.typed;
      continue;
    }
    auto choice = boundChoice(wanted);
    if (!choice) {
      if (spares_.empty()) continue;  // cannot be typed here
      if (!bindBatch(batchFrom(text + progress.done, size - progress.done), progress.retryAt)) break;
      choice = boundChoice(wanted);
      if (!choice) continue;
    }
    // A bound key has no case of its own; clients turn its symbol to upper case under Caps Lock,
    // so Caps Lock is switched off for the moment of the press.
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    pressWith(choice->keycode, choice->mods, (state.locked_mods & LockMask) != 0);
    bound_[choice->keycode].usedAt = Clock::now();
    ++progress.typed;
  }
  return progress;
}

// The keysyms, in order and each once, of the characters ahead that need a spare key and have
// none yet, as many as the spare keys can hold.
std::vector<KeySym> XKeysymTyper::batchFrom(const char32_t* text, size_t size) {
  const size_t room = spares_.size() * levelsPerSpare();
  // How far ahead to look: a text mostly of characters the keymap has is not read to its end.
  const size_t scan = std::min(size, room * 4);
  std::vector<KeySym> batch;
  for (size_t i = 0; i < scan && batch.size() < room; ++i) {
    const KeySym keysym = keysymFor(text[i]);
    if (keysym == NoSymbol || boundChoice(keysym) || std::find(batch.begin(), batch.end(), keysym) != batch.end())
      continue;
    if (i > 0 && keymapChoice(text[i])) continue;  // the first one is known to need a spare key
    batch.push_back(keysym);
  }
  return batch;
}

// Binds the keysyms to spare keys in one keymap change, one per key and then a second one per key
// and so on: empty spare keys first, then the ones pressed longest ago, but none pressed within kRebindPause (clients may not have read its symbol
// yet). When fewer keys are free than the batch needs, none is bound: false, with the time when
// enough are free (a batch of one or two keys at a time would change the keymap far more often).
bool XKeysymTyper::bindBatch(const std::vector<KeySym>& keysyms, std::optional<Clock::time_point>& retryAt) {
  const auto now = Clock::now();
  const size_t levels = levelsPerSpare();
  // Every key's first level before any second one: a short text needs no modifier pressed.
  const size_t need = std::min(spares_.size(), keysyms.size());
  std::vector<std::pair<Clock::time_point, KeyCode>> free;  // by last use; never used first
  std::vector<Clock::time_point> freeLater;
  for (KeyCode kc : spares_) {
    auto it = bound_.find(kc);
    if (it == bound_.end())
      free.emplace_back(Clock::time_point::min(), kc);
    else if (now - it->second.usedAt >= kRebindPause)
      free.emplace_back(it->second.usedAt, kc);
    else
      freeLater.push_back(it->second.usedAt + kRebindPause);
  }
  if (need == 0) return false;
  if (free.size() < need) {
    std::sort(freeLater.begin(), freeLater.end());
    retryAt = freeLater[need - free.size() - 1];
    return false;
  }
  std::sort(free.begin(), free.end());
  std::map<KeyCode, std::vector<KeySym>> change;
  for (size_t i = 0; i < keysyms.size() && i < need * levels; ++i) change[free[i % need].second].push_back(keysyms[i]);
  changeSpares(change);
  for (const auto& [kc, syms] : change) {
    Binding binding;
    std::copy(syms.begin(), syms.end(), binding.keysyms);
    binding.levelMods = spareLevelMods_;
    binding.usedAt = now;
    bound_[kc] = binding;
  }
  load();
  return true;
}

// Gives each key the keysyms listed for it (one per level of the spare key type; none empties the
// key) in one XKB request, which clients hear as one keymap change.
void XKeysymTyper::changeSpares(const std::map<KeyCode, std::vector<KeySym>>& keys) {
  if (keys.empty() || !xkb_) return;
  XkbMapChangesRec changes{};
  for (const auto& [kc, keysyms] : keys) {
    if (keysyms.empty()) {
      XkbChangeTypesOfKey(xkb_, kc, 0, XkbGroup1Mask, nullptr, &changes);
      continue;
    }
    // Every spare key gets the same type, whatever number of its levels are used (unused ones
    // have no symbol): a key's width never changes from one binding to the next.
    int types[XkbNumKbdGroups] = {spareType_};
    if (XkbChangeTypesOfKey(xkb_, kc, 1, XkbGroup1Mask, types, &changes) != Success) continue;
    const size_t width = spareLevelMods_.size();
    KeySym* syms = XkbResizeKeySyms(xkb_, kc, int(width));
    if (!syms) continue;
    std::fill(syms, syms + width, NoSymbol);
    std::copy(keysyms.begin(), keysyms.begin() + std::ptrdiff_t(std::min(width, keysyms.size())), syms);
  }
  // The request carries every key between the first and the last one changed; the ones between
  // go with the symbols just read from the server, that is, unchanged.
  changes.changed |= XkbKeySymsMask;
  changes.first_key_sym = keys.begin()->first;
  changes.num_key_syms = keys.rbegin()->first - keys.begin()->first + 1;
  XkbChangeMap(display_, xkb_, &changes);
  XSync(display_, False);
  ++keymapChanges_;
  stale_ = true;
}

std::optional<KeyCode> XKeysymTyper::modifierKey(unsigned bit) const {
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    if (!xkb_->map->modmap || !(xkb_->map->modmap[kc] & bit) || XkbKeyNumGroups(xkb_, kc) == 0) continue;
    const KeySym keysym = XkbKeySymEntry(xkb_, kc, 0, 0);
    if (keysym != NoSymbol && !isLockKey(keysym)) return KeyCode(kc);
  }
  return std::nullopt;
}

void XKeysymTyper::pressWith(KeyCode keycode, unsigned mods, bool capsLockOff) {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  auto held = [&](int kc) { return (keys[kc / 8] >> (kc % 8)) & 1; };

  // Held modifier keys that would change the level go up for the moment; locks stay as they are.
  std::vector<KeyCode> lifted, pressed;
  unsigned have = 0;
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    const unsigned keyMods = xkb_->map->modmap ? xkb_->map->modmap[kc] : 0;
    if (!keyMods || !held(kc) || XkbKeyNumGroups(xkb_, kc) == 0 || isLockKey(XkbKeySymEntry(xkb_, kc, 0, 0)))
      continue;
    if (keyMods & ~mods) {
      XTestFakeKeyEvent(display_, unsigned(kc), False, CurrentTime);
      lifted.push_back(KeyCode(kc));
    } else {
      have |= keyMods;
    }
  }
  for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1) {
    if (!(mods & bit) || (have & bit)) continue;
    if (auto kc = modifierKey(bit)) {
      XTestFakeKeyEvent(display_, *kc, True, CurrentTime);
      pressed.push_back(*kc);
    }
  }
  const KeyCode capsLock = capsLockOff ? XKeysymToKeycode(display_, XK_Caps_Lock) : 0;
  auto toggleCapsLock = [&] {
    if (!capsLock) return;
    XTestFakeKeyEvent(display_, capsLock, True, CurrentTime);
    XTestFakeKeyEvent(display_, capsLock, False, CurrentTime);
  };
  toggleCapsLock();
  XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
  toggleCapsLock();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  for (KeyCode kc : lifted) XTestFakeKeyEvent(display_, kc, True, CurrentTime);
  XFlush(display_);
}

bool XKeysymTyper::tidy(std::chrono::milliseconds age, const std::set<char32_t>& keep) {
  const auto now = Clock::now();
  std::map<KeyCode, std::vector<KeySym>> empty;
  for (const auto& [kc, binding] : bound_) {
    bool kept = false;
    for (KeySym keysym : binding.keysyms) kept |= keysym != NoSymbol && keep.count(characterOf(keysym)) > 0;
    if (now - binding.usedAt >= age && !kept) empty[kc];
  }
  if (!empty.empty()) {
    refreshIfChanged();
    changeSpares(empty);
    for (const auto& [kc, none] : empty) bound_.erase(kc);
  }
  return !bound_.empty();
}

}  // namespace td::platform
