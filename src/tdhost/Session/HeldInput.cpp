/*
 * Records one viewer's pressed keys and buttons while passing its events to the sink, so that
 * release() can undo whatever is still down. Both methods keep the lock through the sink call, and
 * released_ makes the first release() final.
 */
#include "Session/HeldInput.h"

#include <algorithm>

#include "TDCore/KeyMap.h"

namespace td {

namespace {
std::atomic<uint64_t> lastSource{0};
}

// The atomic pre-increment gives the first object 1 and the next 2, even when they are made on
// different threads.
HeldInput::HeldInput() : source_(++lastSource) {}

void HeldInput::forward(const InputEvent& event, InputSink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  if (event.t == "kd" && event.code) {
    // The names the key map knows are few; a press of another name holds something only when it
    // typed a character, and there are at most kMaxOtherKeys of those.
    const bool known = KeyMap::virtualKey().count(*event.code) > 0;
    // A repeated press of a held key is forwarded but not stored again, so one key-up at the end
    // is enough.
    if (std::find(keys_.begin(), keys_.end(), *event.code) == keys_.end()) {
      if (known) {
        keys_.push_back(*event.code);
      } else if (event.key) {
        const auto others = std::count_if(keys_.begin(), keys_.end(),
                                          [](const std::string& k) { return !KeyMap::virtualKey().count(k); });
        // Returning here skips the sink too: a press that is not recorded could not be released
        // later.
        if (size_t(others) >= kMaxOtherKeys) return;
        keys_.push_back(*event.code);
      }
    }
  } else if (event.t == "ku" && event.code) {
    std::erase(keys_, *event.code);
  } else if (event.t == "md" && event.b) {
    if (std::find(buttons_.begin(), buttons_.end(), *event.b) == buttons_.end()) {
      if (buttons_.size() >= kMaxButtons) return;
      buttons_.push_back(*event.b);
    }
  } else if (event.t == "mu" && event.b) {
    std::erase(buttons_, *event.b);
  }
  sink.handleFrom(source_, event);
}

void HeldInput::release(InputSink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  released_ = true;
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
    InputEvent up{"ku"};
    up.code = *key;
    sink.handleFrom(source_, up);
  }
  for (int64_t button : buttons_) {
    InputEvent up{"mu"};
    up.b = button;
    sink.handleFrom(source_, up);
  }
  keys_.clear();
  buttons_.clear();
}

}  // namespace td
