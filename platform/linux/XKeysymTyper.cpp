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
    for (auto it = bound_.begin(); it != bound_.end();) unbind((it++)->first);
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
  if (nextSpare_ >= spares_.size()) nextSpare_ = 0;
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

bool XKeysymTyper::type(char32_t character) {
  const KeySym wanted = keysymFor(character);
  if (wanted == NoSymbol) return false;
  auto choice = lookup(character);
  if (!xkb_) return false;
  if (choice) {
    // Locked modifiers (Caps Lock) stay on: the level must come out right with them.
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    auto gives = [&](unsigned mods) {
      return characterOf(translate(choice->keycode, mods | state.locked_mods, state.group)) ==
             characterOf(choice->keysym);
    };
    if (!gives(choice->mods)) {
      if ((pressableMods_ & ShiftMask) && gives(choice->mods ^ ShiftMask))
        choice->mods ^= ShiftMask;
      else
        choice.reset();
    }
  }
  if (choice) {
    pressWith(choice->keycode, choice->mods, false);
    return true;
  }
  auto spare = bindSpare(wanted);
  if (!spare) return false;
  // A bound key has one level; clients turn its symbol to upper case under Caps Lock, so a
  // lower-case character is typed with Caps Lock switched off for the moment.
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(wanted, &lower, &upper);
  pressWith(*spare, 0, (state.locked_mods & LockMask) && upper != wanted);
  bound_[*spare].usedAt = Clock::now();
  return true;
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

std::optional<KeyCode> XKeysymTyper::bindSpare(KeySym keysym) {
  for (auto& [kc, binding] : bound_)
    if (binding.keysym == keysym) return kc;
  if (spares_.empty()) return std::nullopt;
  const KeyCode kc = spares_[nextSpare_];
  nextSpare_ = (nextSpare_ + 1) % spares_.size();
  if (auto it = bound_.find(kc); it != bound_.end()) {
    // Every spare key is in use: the oldest one goes, once clients have had time to read it.
    const auto since = Clock::now() - it->second.usedAt;
    if (since < kRebindPause) {
      XSync(display_, False);
      std::this_thread::sleep_for(kRebindPause - since);
    }
  }
  KeySym symbols[2] = {keysym, keysym};  // the same symbol with and without Shift
  XChangeKeyboardMapping(display_, kc, 2, symbols, 1);
  XSync(display_, False);
  bound_[kc] = {keysym, Clock::now()};
  stale_ = true;
  load();
  return kc;
}

void XKeysymTyper::unbind(KeyCode keycode) {
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(display_, keycode, 1, &none, 1);
  bound_.erase(keycode);
  stale_ = true;
}

bool XKeysymTyper::tidy(std::chrono::milliseconds age, const std::set<char32_t>& keep) {
  const auto now = Clock::now();
  bool changed = false;
  for (auto it = bound_.begin(); it != bound_.end();) {
    auto current = it++;
    if (now - current->second.usedAt >= age && !keep.count(characterOf(current->second.keysym))) {
      unbind(current->first);
      changed = true;
    }
  }
  if (changed) XFlush(display_);
  return !bound_.empty();
}

}  // namespace td::platform
