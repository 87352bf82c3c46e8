#include "Input/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "TDCore/Clock.h"
#include "TDCore/KeyMap.h"
#include "TDCore/Log.h"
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

// UTF-8 for code points that utf8Characters() gave (valid scalar values).
std::string utf8Text(const std::vector<char32_t>& characters) {
  std::string out;
  out.reserve(characters.size() * 3);
  for (char32_t c : characters) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Events applied in one go before the queue's timers get a turn.
constexpr int kDrainBatch = 64;

}  // namespace

InputInjector::InputInjector(std::function<Rect()> bounds)
    : InputInjector(std::move(bounds), platform::makeEventPoster()) {}

InputInjector::InputInjector(std::function<Rect()> bounds, std::unique_ptr<platform::EventPoster> poster,
                             std::function<double()> wallClock)
    : bounds_(std::move(bounds)),
      poster_(std::move(poster)),
      wallClock_(wallClock ? std::move(wallClock) : std::function<double()>(wallSeconds)) {}

InputInjector::~InputInjector() {
  dropWaitingText();
  flush();
  if (uint64_t cut = load().cutCharacters)
    log("input: " + std::to_string(cut) + " characters cut from texts longer than " +
        std::to_string(kMaxTextCharacters));
}

void InputInjector::handle(const InputEvent& event) {
  InputEvent e = event;
  size_t characters = 0, cut = 0;
  if (e.t == "tx") {
    if (!e.text) return;
    auto text = utf8Characters(*e.text);
    if (text.size() > kMaxTextCharacters) {
      cut = text.size() - kMaxTextCharacters;
      text.resize(kMaxTextCharacters);
      e.text = utf8Text(text);
    }
    characters = text.size();
    if (characters == 0) return;
  } else if (e.t == "kd" && e.key) {
    characters = 1;  // may be typed by its character
  }
  bool firstCut = false, firstDrop = false, startDrain = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut) {
      firstCut = counts_.cutCharacters == 0;
      counts_.cutCharacters += cut;
    }
    if (admit(e, characters, firstDrop)) {
      startDrain = !draining_;
      draining_ = true;
    }
  }
  if (firstCut)
    log("input: a text of " + std::to_string(characters + cut) + " characters cut to its first " +
        std::to_string(kMaxTextCharacters) + " (later cuts are counted)");
  if (firstDrop)
    log("input: a viewer sends input faster than it can be applied; new presses, moves, wheels and text are "
        "dropped until the input queue catches up");
  if (startDrain) queue_.async([this] { drain(); });
}

bool InputInjector::admit(const InputEvent& e, size_t characters, bool& firstDrop) {
  const bool full = waiting_.size() >= kMaxPending ||
                    (characters && waitingCharacters_ + characters > kMaxPendingCharacters);
  auto drop = [&] {
    ++counts_.dropped;
    ++droppedBehind_;
    firstDrop = !std::exchange(behind_, true);
    return false;
  };
  if (e.t == "ku" || e.t == "mu") {
    // A release of what an admitted press holds down always goes through; one of nothing held
    // releases nothing, so it may go when the queue is full.
    const bool held = e.t == "ku" ? (e.code && keysHeld_.erase(*e.code)) : (e.b && buttonsHeld_.erase(*e.b));
    if (!held && full) return drop();
  } else if (full) {
    // Only the latest place matters to a move: it takes the place of a move waiting last.
    if (e.t == "mm" && e.x && e.y && !waiting_.empty() && waiting_.back().event.t == "mm") {
      waiting_.back().event.x = e.x;
      waiting_.back().event.y = e.y;
      ++counts_.merged;
      return false;
    }
    return drop();
  } else if (e.t == "kd" && e.code && KeyMap::virtualKey().count(*e.code)) {
    // Only named keys can be held by their press (the map has a fixed number of them).
    keysHeld_.insert(*e.code);
  } else if (e.t == "md" && e.b && (buttonsHeld_.count(*e.b) || buttonsHeld_.size() < kMaxHeld)) {
    buttonsHeld_.insert(*e.b);
  }
  waiting_.push_back({e, characters});
  waitingCharacters_ += characters;
  ++admitted_;
  return true;
}

// Applies the waiting events in order, a batch at a time so that the queue's timers run between.
void InputInjector::drain() {
  for (int n = 0; n < kDrainBatch; ++n) {
    std::optional<Waiting> next;
    std::optional<uint64_t> caughtUp;  // the drops of the overload that ends here
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) {
        draining_ = false;
        if (std::exchange(behind_, false)) caughtUp = std::exchange(droppedBehind_, 0);
      } else {
        next = std::move(waiting_.front());
        waiting_.pop_front();
        waitingCharacters_ -= next->characters;
      }
    }
    if (caughtUp) log("input: caught up; " + std::to_string(*caughtUp) + " events were dropped meanwhile");
    if (!next) return;
    apply(next->event);
    std::lock_guard<std::mutex> lock(mutex_);
    ++applied_;
  }
  queue_.async([this] { drain(); });
}

// On the way out, text still waiting is not typed (that can take seconds); presses, moves and
// releases still go, so nothing is left held.
void InputInjector::dropWaitingText() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = waiting_.size();
  std::erase_if(waiting_, [](const Waiting& w) { return w.characters > 0; });
  const size_t dropped = before - waiting_.size();
  waitingCharacters_ = 0;
  admitted_ -= dropped;
  counts_.dropped += dropped;
}

InputInjector::Load InputInjector::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  Load l = counts_;
  l.pending = waiting_.size();
  l.pendingCharacters = waitingCharacters_;
  return l;
}

bool InputInjector::canPostEvents() {
  bool result = false;
  queue_.sync([&] { result = poster_ && poster_->canPost(); });
  return result;
}

void InputInjector::flush() {
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = admitted_;
  }
  for (;;) {
    queue_.sync([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    if (applied_ >= target) return;
  }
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
    // Remembered for its repeats and its release; a viewer that never releases cannot grow this.
    if (typedKeys_.count(*e.code) || typedKeys_.size() < kMaxHeld) typedKeys_[*e.code] = *character;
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
