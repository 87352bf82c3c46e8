#include "Input/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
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

void InputInjector::handle(const InputEvent& event) { handleFrom(0, event); }

void InputInjector::handleFrom(uint64_t source, const InputEvent& event) {
  Waiting waiting{event, {}, 0, std::nullopt};
  size_t cut = 0;
  if (event.t == "tx") {
    if (!event.text) return;
    auto text = utf8Characters(*event.text);
    std::erase_if(text, [](char32_t c) { return c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r'; });
    if (text.size() > kMaxTextCharacters) {
      cut = text.size() - kMaxTextCharacters;
      text.resize(kMaxTextCharacters);
    }
    if (text.empty()) return;
    waiting.characters = text.size();
    waiting.text = std::move(text);
    waiting.event.text.reset();  // typed from `text`
  } else if (event.t == "kd" && event.key) {
    waiting.characters = 1;  // may be typed by its character
  }
  const size_t characters = waiting.characters;
  bool firstCut = false, firstDrop = false, start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut) {
      firstCut = counts_.cutCharacters == 0;
      counts_.cutCharacters += cut;
    }
    start = admit(source, std::move(waiting), firstDrop);
  }
  if (firstCut)
    log("input: a text of " + std::to_string(characters + cut) + " characters cut to its first " +
        std::to_string(kMaxTextCharacters) + " (later cuts are counted)");
  if (firstDrop)
    log("input: a viewer sends input faster than it can be applied; new presses, moves, wheels and text are "
        "dropped until the input queue catches up");
  if (start) startDrain();
}

bool InputInjector::admit(uint64_t source, Waiting w, bool& firstDrop) {
  const InputEvent& e = w.event;
  const bool full = waitingEvents_ >= kMaxPending ||
                    (w.characters && waitingCharacters_ + w.characters > kMaxPendingCharacters);
  auto drop = [&] {
    ++counts_.dropped;
    ++droppedBehind_;
    firstDrop = !std::exchange(behind_, true);
    return false;
  };
  auto line = waiting_.find(source);
  if (e.t == "ku" || e.t == "mu") {
    // A release of what an admitted press holds down always goes through; one of nothing held
    // releases nothing, so it may go when the queue is full.
    const bool held = e.t == "ku" ? (e.code && keysHeld_.erase(*e.code)) : (e.b && buttonsHeld_.erase(*e.b));
    if (!held && full) return drop();
  } else if (full) {
    // Only the latest place matters to a move: it takes the place of a move waiting last.
    if (e.t == "mm" && e.x && e.y && line != waiting_.end() && line->second.back().event.t == "mm") {
      line->second.back().event.x = e.x;
      line->second.back().event.y = e.y;
      ++counts_.merged;
      return false;
    }
    return drop();
  } else if (e.t == "kd" && e.code && (KeyMap::virtualKey().count(*e.code) || (e.key && keysHeld_.size() < kMaxHeld))) {
    // Named keys are few; other names hold something only when they typed a character.
    keysHeld_.insert(*e.code);
  } else if (e.t == "md" && e.b && (buttonsHeld_.count(*e.b) || buttonsHeld_.size() < kMaxHeld)) {
    buttonsHeld_.insert(*e.b);
  }
  waitingCharacters_ += w.characters;
  ++waitingEvents_;
  w.number = ++admitted_;
  unapplied_.insert(w.number);
  if (line == waiting_.end()) {
    turns_.push_back(source);
    line = waiting_.emplace(source, std::deque<Waiting>{}).first;
  }
  line->second.push_back(std::move(w));
  if (draining_ && !sleeping_) return false;
  draining_ = true;
  sleeping_ = false;
  return true;
}

// A new chain of drains; one that waits on a timer is dropped. Under no lock.
void InputInjector::startDrain() {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = ++drainTicket_;
  }
  queue_.async([this, ticket] { drain(ticket); });
}

// The next event whose turn it is, taken out of its line: the lines take turns, and a text that
// waits for a spare key lets the others go first. Nothing when the lines are empty (the drain
// ends) or all wait (the drain goes on when the first may).
std::optional<std::pair<uint64_t, InputInjector::Waiting>> InputInjector::nextTurn(uint64_t ticket,
                                                                                   std::optional<uint64_t>& caughtUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket != drainTicket_ || closed_) return std::nullopt;
  sleeping_ = false;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> wake;
  for (size_t i = 0; i < turns_.size(); ++i) {
    const uint64_t source = turns_[i];
    auto line = waiting_.find(source);
    Waiting& front = line->second.front();
    if (front.notBefore && *front.notBefore > now && !dropText_) {
      if (!wake || *front.notBefore < *wake) wake = front.notBefore;
      continue;
    }
    std::pair<uint64_t, Waiting> next{source, std::move(front)};
    line->second.pop_front();
    turns_.erase(turns_.begin() + std::ptrdiff_t(i));
    if (line->second.empty())
      waiting_.erase(line);
    else
      turns_.push_back(source);
    return next;
  }
  if (turns_.empty()) {
    draining_ = false;
    if (std::exchange(behind_, false)) caughtUp = std::exchange(droppedBehind_, 0);
    return std::nullopt;
  }
  sleeping_ = true;
  queue_.after(std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now), [this, ticket] { drain(ticket); });
  return std::nullopt;
}

// A text not typed to its end goes back to the front of its line; the line's turn comes again
// after the others'.
void InputInjector::putBack(uint64_t source, Waiting waiting) {
  auto line = waiting_.find(source);
  if (line == waiting_.end()) {
    turns_.push_back(source);
    line = waiting_.emplace(source, std::deque<Waiting>{}).first;
  }
  line->second.push_front(std::move(waiting));
}

// Applies the waiting events by turns, a batch at a time so that the queue's timers run between.
void InputInjector::drain(uint64_t ticket) {
  for (int n = 0; n < kDrainBatch; ++n) {
    std::optional<uint64_t> caughtUp;  // the drops of the overload that ends here
    auto next = nextTurn(ticket, caughtUp);
    if (caughtUp) log("input: caught up; " + std::to_string(*caughtUp) + " events were dropped meanwhile");
    if (!next) return;
    auto& [source, waiting] = *next;
    const size_t before = waiting.characters;
    bool dropText = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropText = dropText_;
    }
    if (waiting.event.t != "tx")
      apply(waiting.event);
    else if (dropText)
      waiting.text.clear(), waiting.characters = 0;
    else
      typeSlice(waiting);
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting.event.t == "tx") waitingCharacters_ -= before - waiting.characters;
    if (waiting.event.t == "tx" && waiting.characters > 0) {
      putBack(source, std::move(waiting));
      continue;
    }
    waitingCharacters_ -= waiting.characters;  // a key typed by its character
    --waitingEvents_;
    unapplied_.erase(waiting.number);
  }
  queue_.async([this, ticket] { drain(ticket); });
}

// On the way out, text still waiting is not typed (that can take seconds); presses, moves and
// releases still go, so nothing is left held.
void InputInjector::dropWaitingText() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropText_ = true;
  size_t dropped = 0;
  for (auto& [source, line] : waiting_) {
    dropped += std::erase_if(line, [&](const Waiting& w) {
      if (w.event.t != "tx") return false;
      unapplied_.erase(w.number);
      return true;
    });
  }
  std::erase_if(turns_, [&](uint64_t source) { return waiting_[source].empty(); });
  std::erase_if(waiting_, [](const auto& line) { return line.second.empty(); });
  waitingCharacters_ = 0;
  for (const auto& [source, line] : waiting_)
    for (const auto& w : line) waitingCharacters_ += w.characters;
  waitingEvents_ -= dropped;
  counts_.dropped += dropped;
}

InputInjector::Load InputInjector::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  Load l = counts_;
  l.pending = waitingEvents_;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (unapplied_.empty() || *unapplied_.begin() > target || closed_) return;
    }
    // A text may be waiting for a spare key on a timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool InputInjector::undoTemporaryChanges(std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  queue_.async([this, done] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;  // no drain types anything after this
    }
    if (poster_) poster_->undoTemporaryChanges();
    done->set_value();
  });
  return finished.wait_for(bound) == std::future_status::ready;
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

// Types up to kTextSlice characters of the text and keeps the rest; when the poster has to wait
// for a spare key, the text waits until then.
void InputInjector::typeSlice(Waiting& waiting) {
  waiting.notBefore.reset();
  if (!poster_) {
    waiting.text.clear();
  } else {
    const auto typing = poster_->typeCharacters(waiting.text.data(), waiting.text.size(), kTextSlice);
    if (typing.typed) afterTyping();
    const size_t done = std::min(typing.done, waiting.text.size());
    waiting.text.erase(waiting.text.begin(), waiting.text.begin() + std::ptrdiff_t(done));
    if (done < kTextSlice && !waiting.text.empty()) {
      if (typing.retryAt)
        waiting.notBefore = typing.retryAt;
      else if (done == 0)
        waiting.text.clear();  // the poster can do nothing with it
    }
  }
  waiting.characters = waiting.text.size();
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
