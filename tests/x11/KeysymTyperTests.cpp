// Typing characters by keysym into a private Xvfb server (its default US keymap), read back by a
// client window the way X applications read keys: the key's symbol at the state of the press.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Input/InputInjector.h"
#include "Session/HeldInput.h"
#include "X11TestSupport.h"
#include "XvfbServer.h"
#include "platform/linux/XKeysymTyper.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace {

using namespace td;
using namespace std::chrono_literals;
using platform::XKeysymTyper;

std::string utf8(char32_t c) {
  char buffer[8] = {};
  xkb_keysym_t keysym = xkb_utf32_to_keysym(uint32_t(c));
  int n = xkb_keysym_to_utf8(keysym, buffer, sizeof buffer);
  return n > 1 ? std::string(buffer, size_t(n - 1)) : std::string();
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += utf8(c);
  return out;
}

class TyperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<test::XvfbServer>(400, 300);
    reader = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    window = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(reader, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(reader, window);
    XSync(reader, False);
    XSetInputFocus(reader, window, RevertToParent, CurrentTime);
    XSync(reader, False);
    poster = XOpenDisplay(nullptr);
    ASSERT_NE(poster, nullptr);
    typer = XKeysymTyper::create(poster);
    ASSERT_TRUE(typer);
  }
  void TearDown() override {
    typer.reset();
    if (poster) XCloseDisplay(poster);
    if (reader) XCloseDisplay(reader);
    xvfb.reset();
  }

  KeyCode code(KeySym keysym) { return XKeysymToKeycode(poster, keysym); }
  void press(KeySym keysym, bool down) {
    XTestFakeKeyEvent(poster, code(keysym), down ? True : False, CurrentTime);
    XSync(poster, False);
  }

  // The text the window reads from its key presses (modifier keys left out), waiting up to `wait`
  // for `expected` characters.
  std::string read(size_t expected, std::chrono::milliseconds wait = 3s) {
    std::u32string text;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && text.size() < expected) {
      XSync(reader, False);
      while (XPending(reader)) {
        XEvent event;
        XNextEvent(reader, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type != KeyPress) continue;
        KeySym keysym = NoSymbol;
        char ignored[16];
        XLookupString(&event.xkey, ignored, sizeof ignored, &keysym, nullptr);
        if (IsModifierKey(keysym)) continue;
        EXPECT_EQ(event.xkey.state & (ControlMask | Mod1Mask), 0u) << "a typed character carries Ctrl or Alt";
        text += XKeysymTyper::characterOf(keysym);
      }
      std::this_thread::sleep_for(10ms);
    }
    return utf8(text);
  }

  std::unique_ptr<test::XvfbServer> xvfb;
  Display* reader = nullptr;
  Display* poster = nullptr;
  Window window = 0;
  std::unique_ptr<XKeysymTyper> typer;
};

// Where the US keymap has each character: its key, and Shift where the level needs it.
TEST_F(TyperTest, LookupFindsTheKeymapsKeyAndLevel) {
  struct Case {
    char32_t character;
    KeySym key;  // the symbol on the key's first level
    unsigned mods;
  };
  const Case found[] = {
      {U'a', XK_a, 0},           {U'A', XK_a, ShiftMask},     {U'z', XK_z, 0},         {U'@', XK_2, ShiftMask},
      {U'1', XK_1, 0},           {U'!', XK_1, ShiftMask},     {U'*', XK_8, ShiftMask},  // not the keypad's
      {U' ', XK_space, 0},       {U'~', XK_grave, ShiftMask}, {U'\'', XK_apostrophe, 0}, {U'"', XK_apostrophe, ShiftMask},
      {U'\n', XK_Return, 0},     {U'\t', XK_Tab, 0},          {U'/', XK_slash, 0},      {U'?', XK_slash, ShiftMask},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(utf8(c.character));
    auto choice = typer->lookup(c.character);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->keycode, code(c.key));
    EXPECT_EQ(choice->mods, c.mods);
  }
  for (char32_t missing : {U'é', U'ß', U'€', U'ñ', U'日', U'\U0001F600'}) {
    SCOPED_TRACE(utf8(missing));
    EXPECT_FALSE(typer->lookup(missing));
  }
  EXPECT_FALSE(typer->spareKeys().empty());
}

TEST_F(TyperTest, ProducesFollowsTheHeldModifiers) {
  EXPECT_TRUE(typer->produces(code(XK_a), U'a'));
  EXPECT_FALSE(typer->produces(code(XK_a), U'A'));
  EXPECT_FALSE(typer->produces(code(XK_y), U'z'));  // a German viewer's Z sits on the host's Y
  EXPECT_FALSE(typer->produces(code(XK_2), U'@'));
  press(XK_Shift_L, true);
  EXPECT_TRUE(typer->produces(code(XK_a), U'A'));
  EXPECT_TRUE(typer->produces(code(XK_2), U'@'));
  EXPECT_FALSE(typer->produces(code(XK_2), U'2'));
  press(XK_Shift_L, false);
  EXPECT_TRUE(typer->produces(code(XK_2), U'2'));
}

// Whatever modifiers are held, the window reads exactly the text, and the held keys stay held.
TEST_F(TyperTest, TypesExactlyTheTextWhateverIsHeld) {
  const std::u32string text = U"aA@1 ~zY\u00e9\u00df\u20ac\u00f1\u65e5\u672c\u8a9e!";
  struct Case {
    const char* name;
    std::vector<KeySym> held;
    bool capsLock;
  } cases[] = {
      {"nothing held", {}, false},
      {"Shift held", {XK_Shift_L}, false},
      {"Ctrl held", {XK_Control_L}, false},
      {"Caps Lock on", {}, true},
      {"Shift held, Caps Lock on", {XK_Shift_R}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.capsLock) {
      press(XK_Caps_Lock, true);
      press(XK_Caps_Lock, false);
    }
    for (KeySym k : c.held) press(k, true);
    read(0);  // the presses above
    for (char32_t ch : text) EXPECT_TRUE(typer->type(ch)) << utf8(ch);
    EXPECT_EQ(read(text.size()), utf8(text));

    char keys[32];
    XQueryKeymap(poster, keys);
    for (KeySym k : c.held) {
      KeyCode kc = code(k);
      EXPECT_TRUE((keys[kc / 8] >> (kc % 8)) & 1) << XKeysymToString(k) << " is still held";
      press(k, false);
    }
    if (c.capsLock) {
      press(XK_Caps_Lock, true);
      press(XK_Caps_Lock, false);
    }
  }
}

// Spare keys are emptied again once they are old enough; one still in use stays.
TEST_F(TyperTest, SpareKeysAreEmptiedAfterUse) {
  ASSERT_TRUE(typer->lookup(U'a'));  // reads the keymap
  const auto spares = typer->spareKeys();
  ASSERT_GE(spares.size(), 2u);
  ASSERT_TRUE(typer->type(U'\u00e9'));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(typer->type(U'\u20ac'));
  read(2);
  auto boundKeys = [&] {
    int n = 0;
    for (KeyCode kc : spares) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(poster, kc, 1, &per);
      for (int i = 0; i < per; ++i)
        if (syms[i] != NoSymbol) {
          ++n;
          break;
        }
      XFree(syms);
    }
    return n;
  };
  EXPECT_EQ(boundKeys(), 2);
  EXPECT_TRUE(typer->tidy(40ms));  // the euro key is younger than that
  EXPECT_EQ(boundKeys(), 1);
  EXPECT_FALSE(typer->tidy(0ms));
  EXPECT_EQ(boundKeys(), 0);
  EXPECT_EQ(typer->spareKeys(), spares);
}

// The injector: a key whose character the host's layout gives is pressed (and held) as the key;
// another character is typed, and its release posts nothing; committed text is typed as it is.
TEST_F(TyperTest, InjectorTypesWhatTheViewersLayoutProduced) {
  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  auto key = [](const char* t, const char* code, std::optional<std::string> k = std::nullopt) {
    InputEvent e{t};
    e.code = code;
    e.key = std::move(k);
    return e;
  };
  InputEvent commit{"tx"};
  commit.text = "\u65e5\u672c\u8a9e\u00e9";
  // German: z on the physical Y key, AltGr+Q gives @ (AltGr itself is not sent), ß on Minus.
  for (const auto& e : {key("kd", "KeyY", "z"), key("ku", "KeyY"), key("kd", "KeyQ", "@"), key("ku", "KeyQ"),
                        key("kd", "Minus", "\u00df"), key("ku", "Minus"), key("kd", "KeyA", "a"), commit,
                        key("ku", "KeyA"), key("kd", "ShiftLeft"), key("kd", "Digit1", "!"), key("ku", "Digit1"),
                        key("ku", "ShiftLeft")})
    injector.handle(e);
  injector.flush();
  EXPECT_EQ(read(9), "z@\u00dfa\u65e5\u672c\u8a9e\u00e9!");

  // The physical path holds: a key pressed as itself stays down until its release. (The
  // injector's connection has sent its requests; the server may take a moment to get to them.)
  auto bDownWithin = [&](bool wanted) {
    char keys[32];
    for (int i = 0; i < 200; ++i) {
      XQueryKeymap(poster, keys);
      if (bool((keys[code(XK_b) / 8] >> (code(XK_b) % 8)) & 1) == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  injector.handle(key("kd", "KeyB", "b"));
  injector.flush();
  EXPECT_TRUE(bDownWithin(true));
  injector.handle(key("ku", "KeyB"));
  injector.flush();
  EXPECT_TRUE(bDownWithin(false));
  EXPECT_EQ(read(1), "b");
}

// A held key typed by its character repeats as the viewer's keyboard repeats it: every repeat
// types it once more, and nothing else does (the key is never left down for the X server's own
// auto-repeat). A spare key bound for it stays bound while the key is held, and is up and empty
// again after the release, or after the session ends and releases what its viewer held. A key
// pressed as itself is held on the server, which repeats it: the viewer's repeats add nothing.
TEST_F(TyperTest, HeldTypedKeysRepeatWithTheViewersRepeats) {
  ASSERT_TRUE(typer->lookup(U'a'));  // reads the keymap
  const auto spares = typer->spareKeys();
  auto bound = [&] {
    std::vector<KeyCode> found;
    for (KeyCode kc : spares) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(poster, kc, 1, &per);
      for (int i = 0; i < per; ++i)
        if (syms[i] != NoSymbol) {
          found.push_back(kc);
          break;
        }
      XFree(syms);
    }
    return found;
  };
  auto isDown = [&](KeyCode kc) {
    char keys[32];
    XQueryKeymap(poster, keys);
    return ((keys[kc / 8] >> (kc % 8)) & 1) != 0;
  };
  auto emptiedSoon = [&] {
    for (int i = 0; i < 300 && !bound().empty(); ++i) std::this_thread::sleep_for(10ms);
    return bound().empty();
  };
  auto key = [](const char* t, const char* code, const char* k, bool repeat = false) {
    InputEvent e{t};
    e.code = code;
    if (k) e.key = k;
    if (repeat) e.repeat = true;
    return e;
  };

  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  struct Case {
    const char* name;
    const char* code;
    const char* character;
    int repeats;
    bool spare;  // typed with a spare key
    bool held;   // held for longer than the tidy delay and the server's repeat delay (660 ms)
    std::u32string want;
  } cases[] = {
      {"\u00e4 of a German viewer, on a spare key", "Quote", "\u00e4", 4, true, true, U"\u00e4\u00e4\u00e4\u00e4\u00e4"},
      {"z of a German viewer, on the host's Z key", "KeyY", "z", 3, false, true, U"zzzz"},
      {"@ of a German viewer, Shift+2 on the host", "KeyQ", "@", 2, false, true, U"@@@"},
      {"a pressed as itself", "KeyA", "a", 3, false, false, U"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    injector.handle(key("kd", c.code, c.character));
    injector.flush();
    if (c.held) {
      std::this_thread::sleep_for(InputInjector::kTidyDelay + 400ms);
      EXPECT_EQ(bound().size(), c.spare ? 1u : 0u) << "bound while held";
    }
    std::vector<KeyCode> spare = bound();
    for (int i = 0; i < c.repeats; ++i) injector.handle(key("kd", c.code, c.character, true));
    injector.handle(key("ku", c.code, nullptr));
    injector.flush();
    std::string typed = read(c.want.size());
    typed += read(1, 200ms);  // nothing more may follow
    EXPECT_EQ(typed, utf8(c.want));
    for (KeyCode kc : spare) EXPECT_FALSE(isDown(kc)) << "the spare key is up";
    EXPECT_TRUE(emptiedSoon()) << "the spare key is emptied after the release";
  }

  // The session ends while the key is held: what its viewer held is released, the key emptied.
  HeldInput held;
  held.forward(key("kd", "Quote", "\u00e4"), injector);
  held.forward(key("kd", "Quote", "\u00e4", true), injector);
  injector.flush();
  EXPECT_EQ(bound().size(), 1u);
  held.release(injector);
  injector.flush();
  std::string typed = read(2);
  typed += read(1, 200ms);
  EXPECT_EQ(typed, "\u00e4\u00e4");
  EXPECT_TRUE(emptiedSoon()) << "the spare key is emptied after the session's end";
}

// The whole keymap as the server has it, key by key.
std::vector<KeySym> keymapOf(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, KeyCode(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

// An X client that reads its key presses while they come, as an application does (one that reads
// only later may look a key up after it was bound to another character): every key press's symbol,
// modifier keys included, and how many keymap notifications of the core keyboard it heard of (Xvfb
// tells of each change twice: once more as the change comes back from its XTest device).
class LiveReader {
 public:
  LiveReader() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the test display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor))
      throw std::runtime_error("no XKB");
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XkbDeviceInfoPtr core = XkbGetDeviceInfo(display_, 0, XkbUseCoreKbd, 0, 0);
    if (!core) throw std::runtime_error("no core keyboard");
    coreKeyboard_ = core->device_spec;
    XkbFreeDeviceInfo(core, XkbXI_AllDeviceFeaturesMask, True);
    XMapWindow(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~LiveReader() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  // The symbols of the presses so far, once at least `count` presses of other keys than
  // modifiers came (or after `wait`).
  std::vector<KeySym> presses(size_t count, std::chrono::milliseconds wait = 20s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (text(presses_).size() >= count || std::chrono::steady_clock::now() >= until) return presses_;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // The characters of the presses, modifier keys left out.
  static std::u32string text(const std::vector<KeySym>& presses) {
    std::u32string out;
    for (KeySym k : presses)
      if (!IsModifierKey(k)) out += XKeysymTyper::characterOf(k);
    return out;
  }
  int keymapNotifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keymapChanges_;
  }

 private:
  void run() {
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == xkbEvent_) {
          const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
          if (xkb.xkb_type == XkbMapNotify && int(xkb.device) == coreKeyboard_) ++keymapChanges_;
        } else if (event.type == KeyPress) {
          KeySym keysym = NoSymbol;
          char ignored[16];
          XLookupString(&event.xkey, ignored, sizeof ignored, &keysym, nullptr);
          presses_.push_back(keysym);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  Display* display_;
  Window window_ = 0;
  int xkbEvent_ = 0;
  int coreKeyboard_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<KeySym> presses_;
  int keymapChanges_ = 0;
};

std::u32string distinctCjk(size_t count, char32_t first) {
  std::u32string s;
  for (size_t i = 0; i < count; ++i) s += first + char32_t(i);
  return s;
}

// Waits up to 5 s for the keymap to be as it was.
bool keymapRestored(Display* display, const std::vector<KeySym>& original) {
  for (int i = 0; i < 500 && keymapOf(display) != original; ++i) std::this_thread::sleep_for(10ms);
  return keymapOf(display) == original;
}

// A full text of distinct characters the layout lacks arrives exactly, though the spare keys hold a
// few dozen at a time: they are bound in batches, one keymap change each, and given back after.
TEST_F(TyperTest, ALongTextOfCharactersTheLayoutLacksArrivesExactlyInFewKeymapChanges) {
  const auto original = keymapOf(poster);
  ASSERT_TRUE(typer->lookup(U'a'));  // reads the keymap
  const size_t spares = typer->spareKeys().size();
  ASSERT_GT(spares, 0u);
  LiveReader live;
  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  const std::u32string text = distinctCjk(InputInjector::kMaxTextCharacters, 0x4e00);
  InputEvent tx{"tx"};
  tx.text = utf8(text);
  injector.handle(tx);
  injector.flush();
  const auto presses = live.presses(text.size());
  EXPECT_EQ(utf8(LiveReader::text(presses)), utf8(text));
  // One change per batch of a character for each level of each spare key, and a few to empty keys
  // again (the Xvfb keymap has 19 spare keys and a type of four levels: 14 batches); each heard of
  // twice.
  const size_t perBatch = spares * typer->levelsPerSpare();
  const size_t batches = (text.size() + perBatch - 1) / perBatch;
  const int notifications = live.keymapNotifications();
  EXPECT_GE(notifications, int(batches)) << "the reader hears of keymap changes";
  EXPECT_LE(size_t(notifications), 2 * (batches + 4)) << spares << " spare keys of " << typer->levelsPerSpare() << " levels";
  EXPECT_TRUE(keymapRestored(poster, original)) << "spare keys are emptied after the text";
}

// One viewer's long text does not hold up another viewer's key, and each viewer's own events
// keep their order: a key sent after a text comes after all of it.
TEST_F(TyperTest, AnotherViewersKeyGoesBetweenTheSlicesOfALongText) {
  LiveReader live;
  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  auto key = [](const char* t, const char* code) {
    InputEvent e{t};
    e.code = code;
    return e;
  };
  const std::u32string text = distinctCjk(400, 0x5000);
  InputEvent tx{"tx"};
  tx.text = utf8(text);
  injector.handleFrom(1, tx);
  injector.handleFrom(1, key("kd", "KeyC"));
  injector.handleFrom(1, key("ku", "KeyC"));
  injector.handleFrom(2, key("kd", "KeyB"));
  injector.handleFrom(2, key("ku", "KeyB"));
  injector.flush();
  const std::u32string typed = LiveReader::text(live.presses(text.size() + 2));
  ASSERT_EQ(typed.size(), text.size() + 2) << utf8(typed);
  const size_t b = typed.find(U'b');
  ASSERT_NE(b, std::u32string::npos);
  // The text takes many turns (each waits for spare keys to be free again); the key comes after
  // one or two slices of it, and surely long before its end.
  EXPECT_LT(b, text.size() / 2) << "the other viewer's key waited for the text";
  EXPECT_EQ(typed.back(), U'c') << "a key sent after the text came before its end";
  std::u32string rest = typed;
  rest.erase(b, 1);
  rest.pop_back();
  EXPECT_EQ(utf8(rest), utf8(text));
}

// Control characters other than Tab and line breaks type nothing at all (U+0000 would otherwise
// match Control and other keys without a character).
TEST_F(TyperTest, ControlCharactersInATextTypeNothing) {
  LiveReader live;
  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  InputEvent tx{"tx"};
  tx.text = std::string("a\0b\x01\x07\x08" "c\td\x1b\n\x1f" "e", 14);
  injector.handle(tx);
  InputEvent onlyControls{"tx"};
  onlyControls.text = std::string("\0\0\x1b", 3);
  injector.handle(onlyControls);
  injector.flush();
  live.presses(7);
  std::this_thread::sleep_for(200ms);  // nothing more may follow
  EXPECT_EQ(live.presses(0), (std::vector<KeySym>{XK_a, XK_b, XK_c, XK_Tab, XK_d, XK_Return, XK_e}));
  EXPECT_FALSE(typer->type(U'\0'));
  EXPECT_FALSE(typer->lookup(U'\0'));
}

// Keys whose names this computer does not know, pressed to type characters and still held when
// the viewer's session ends, are released then, and the keymap is as it was before.
TEST_F(TyperTest, KeysOfUnknownNamesHeldAtTheSessionsEndGiveTheirSpareKeysBack) {
  const auto original = keymapOf(poster);
  LiveReader live;
  InputInjector injector([] { return Rect{0, 0, 400, 300}; });
  HeldInput held;
  std::u32string want;
  // More than one viewer may hold of names the key map lacks: the ones beyond are dropped.
  for (size_t i = 0; i < HeldInput::kMaxOtherKeys + 2; ++i) {
    InputEvent press{"kd"};
    press.code = "Unnamed" + std::to_string(i);
    press.key = utf8(char32_t(0x4e00 + i));
    held.forward(press, injector);
    if (i < HeldInput::kMaxOtherKeys) want += char32_t(0x4e00 + i);
  }
  InputEvent quote{"kd"};
  quote.code = "Quote";
  quote.key = "\u00e4";
  held.forward(quote, injector);
  want += U'\u00e4';
  injector.flush();
  EXPECT_EQ(utf8(LiveReader::text(live.presses(want.size()))), utf8(want));
  std::this_thread::sleep_for(InputInjector::kTidyDelay + 300ms);
  EXPECT_NE(keymapOf(poster), original) << "held keys keep their characters bound";
  held.release(injector);
  injector.flush();
  EXPECT_TRUE(keymapRestored(poster, original)) << "spare keys are still bound after the session ended";
}

TEST(InjectorText, Utf8CharactersTable) {
  struct Case {
    const char* name;
    std::string text;
    std::u32string want;
  } cases[] = {
      {"ASCII", "aZ 1", U"aZ 1"},
      {"two, three and four bytes", "\u00e9\u20ac\U0001F600", U"\u00e9\u20ac\U0001F600"},
      {"stray continuation byte skipped", "a\x80" "b", U"ab"},
      {"cut-off sequence skipped", "a\xe2\x82", U"a"},
      {"encoded surrogate skipped", "a\xed\xa0\x80z", U"az"},
      {"empty", "", U""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InputInjector::utf8Characters(c.text);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.want);
  }
  EXPECT_EQ(InputInjector::singleCharacter("\u00e9"), U'\u00e9');
  EXPECT_EQ(InputInjector::singleCharacter("ab"), std::nullopt);
  EXPECT_EQ(InputInjector::singleCharacter("\t"), std::nullopt);
  EXPECT_EQ(InputInjector::singleCharacter(""), std::nullopt);
}

}  // namespace
