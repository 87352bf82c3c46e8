#include "Input/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "TDCore/Clock.h"
#include "TDCore/KeyMap.h"
#include "webrtc/api/FrameTrace.h"

namespace td {

using platform::MouseButton;
using platform::MouseEventType;

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double clamp01(double v) { return v <= 0 ? 0 : (v > 1 ? 1 : v); }

// The nearest integer, halves away from zero, limited to what one wheel message may scroll.
int32_t wheelValue(double v) {
  double r = std::round(v);
  if (!(r == r)) return 0;  // NaN
  r = std::clamp(r, -double(InputInjector::kMaxWheelPixels), double(InputInjector::kMaxWheelPixels));
  return int32_t(r);
}

}  // namespace

InputInjector::InputInjector(std::function<Rect()> bounds)
    : InputInjector(std::move(bounds), platform::makeEventPoster()) {}

InputInjector::InputInjector(std::function<Rect()> bounds, std::unique_ptr<platform::EventPoster> poster,
                             std::function<double()> wallClock)
    : bounds_(std::move(bounds)),
      poster_(std::move(poster)),
      wallClock_(wallClock ? std::move(wallClock) : std::function<double()>(wallSeconds)) {}

InputInjector::~InputInjector() { flush(); }

void InputInjector::handle(const InputEvent& event) {
  queue_.async([this, event] { apply(event); });
}

bool InputInjector::canPostEvents() {
  bool result = false;
  queue_.sync([&] { result = poster_ && poster_->canPost(); });
  return result;
}

void InputInjector::flush() {
  queue_.sync([] {});
}

MouseButton InputInjector::buttonFor(int64_t b) {
  if (b == 0) return MouseButton::Left;
  if (b == 2) return MouseButton::Right;
  return MouseButton::Center;
}

void InputInjector::apply(const InputEvent& e) {
  if (!poster_) return;
  // 1. Any event with both coordinates moves the pointer (nothing is posted for that alone).
  if (e.x && e.y) {
    Rect r = bounds_ ? bounds_() : Rect{};
    position_ = Point{r.x + r.width * clamp01(*e.x), r.y + r.height * clamp01(*e.y)};
  }
  // Pointer events need a place: until the first positioned event there is none, and a click or
  // move at some made-up point (the global origin may lie outside the shared display) is dropped.
  const bool pointerEvent = e.t == "mm" || e.t == "md" || e.t == "mu";
  if (pointerEvent && !position_) return;
  const Point at = position_.value_or(Point{});

  // 2. By type.
  if (e.t == "mm") {
    MouseEventType type;
    if (buttonsDown_.count(0))
      type = MouseEventType::LeftDragged;
    else if (buttonsDown_.count(2))
      type = MouseEventType::RightDragged;
    else if (buttonsDown_.empty())
      type = MouseEventType::Moved;
    else
      type = MouseEventType::OtherDragged;
    MouseButton button = buttonsDown_.empty() ? MouseButton::Left : buttonFor(*buttonsDown_.begin());
    poster_->postMouse(type, at.x, at.y, button, 0, flags_);
  } else if (e.t == "md") {
    if (!e.b) return;
    int64_t b = *e.b;
    buttonsDown_.insert(b);
    double now = wallClock_();
    bool continues = b == lastClick_.button && now - lastClick_.at < 0.4 &&
                     std::fabs(at.x - lastClick_.pos.x) < 5 && std::fabs(at.y - lastClick_.pos.y) < 5;
    int64_t count = continues ? lastClick_.count + 1 : 1;
    lastClick_ = {b, now, at, count};
    MouseEventType type = b == 0 ? MouseEventType::LeftDown : b == 2 ? MouseEventType::RightDown : MouseEventType::OtherDown;
    poster_->postMouse(type, at.x, at.y, buttonFor(b), count, flags_);
  } else if (e.t == "mu") {
    if (!e.b) return;
    int64_t b = *e.b;
    buttonsDown_.erase(b);
    MouseEventType type = b == 0 ? MouseEventType::LeftUp : b == 2 ? MouseEventType::RightUp : MouseEventType::OtherUp;
    // The up reports the count of the latest down, whichever button that was.
    poster_->postMouse(type, at.x, at.y, buttonFor(b), lastClick_.count > 0 ? lastClick_.count : 0,
                       flags_);
  } else if (e.t == "wh") {
    // Inverted: the viewer's positive dy scrolls down the page, the system's positive wheel up.
    int32_t vertical = e.dy ? wheelValue(-*e.dy) : 0;
    int32_t horizontal = e.dx ? wheelValue(-*e.dx) : 0;
    if (vertical == 0 && horizontal == 0) return;
    poster_->postScroll(vertical, horizontal, flags_);
  } else if (e.t == "tx") {
    if (e.text) typeText(*e.text);
  } else if (e.t == "kd" || e.t == "ku") {
    if (!e.code) return;
    if (applyTypedKey(e)) return;
    auto key = KeyMap::virtualKey().find(*e.code);
    if (key == KeyMap::virtualKey().end()) return;
    bool down = e.t == "kd";
    auto flag = KeyMap::modifierFlag().find(*e.code);
    if (flag != KeyMap::modifierFlag().end()) {
      if (down)
        flags_ |= flag->second;
      else if (flags_ & flag->second)
        flags_ &= ~flag->second;
      poster_->postFlagsChanged(key->second, down, flags_);
    } else {
      poster_->postKey(key->second, down, flags_);
    }
    if (down) rtc::FrameTrace::mark("input", monotonicNs());
  }
}

// A key that typed a character on the viewer's side is typed as that character when the host's
// own layout would give another one for the physical key; its repeats type it again, and its
// release has nothing to post. The repeats of a key pressed as itself are this computer's own.
// True when the event was dealt with here.
bool InputInjector::applyTypedKey(const InputEvent& e) {
  if (e.t == "ku") {
    if (typedKeys_.erase(*e.code) == 0) return false;
    afterTyping();  // a key bound for the character can go now
    return true;
  }
  if (e.repeat.value_or(false)) {
    auto typed = typedKeys_.find(*e.code);
    if (typed != typedKeys_.end() && poster_->typeCharacter(typed->second)) afterTyping();
    return true;
  }
  if (!e.key) return false;
  auto character = singleCharacter(*e.key);
  if (!character) return false;
  auto key = KeyMap::virtualKey().find(*e.code);
  if (key != KeyMap::virtualKey().end() && !KeyMap::modifierFlag().count(*e.code) &&
      poster_->keyProduces(key->second, *character))
    return false;
  if (poster_->typeCharacter(*character)) {
    typedKeys_[*e.code] = *character;
    afterTyping();
    return true;
  }
  return key == KeyMap::virtualKey().end();  // no character, no key: nothing to post
}

void InputInjector::typeText(const std::string& text) {
  bool typed = false;
  for (char32_t c : utf8Characters(text)) typed |= poster_->typeCharacter(c);
  if (typed) afterTyping();
}

// Keys bound for typing are undone a little later, once the clients have read them, except those
// for characters whose keys are still held.
void InputInjector::afterTyping() {
  if (tidyPending_) return;
  tidyPending_ = true;
  queue_.after(kTidyDelay, [this] {
    tidyPending_ = false;
    std::set<char32_t> held;
    for (const auto& [code, character] : typedKeys_) held.insert(character);
    if (poster_ && poster_->tidy(held)) afterTyping();
  });
}

std::optional<char32_t> InputInjector::singleCharacter(const std::string& text) {
  auto characters = utf8Characters(text);
  if (characters.size() != 1 || characters[0] < 0x20 || characters[0] == 0x7f) return std::nullopt;
  return characters[0];
}

// The code points of UTF-8 text; malformed bytes are skipped.
std::vector<char32_t> InputInjector::utf8Characters(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + size_t(length) > text.size()) {
      ++i;
      continue;
    }
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((next & 0xc0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3f);
    }
    if (valid && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff)) out.push_back(c);
    i += valid ? size_t(length) : 1;
  }
  return out;
}

}  // namespace td
