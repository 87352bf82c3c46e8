#include "Session/HeldInput.h"

#include <algorithm>

#include "TDCore/KeyMap.h"

namespace td {

void HeldInput::forward(const InputEvent& event, InputSink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  if (event.t == "kd" && event.code) {
    // Only names the key map knows can be posted, so only they can be held: the list stays small.
    if (KeyMap::virtualKey().count(*event.code) && std::find(keys_.begin(), keys_.end(), *event.code) == keys_.end())
      keys_.push_back(*event.code);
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
  sink.handle(event);
}

void HeldInput::release(InputSink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  released_ = true;
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
    InputEvent up{"ku"};
    up.code = *key;
    sink.handle(up);
  }
  for (int64_t button : buttons_) {
    InputEvent up{"mu"};
    up.b = button;
    sink.handle(up);
  }
  keys_.clear();
  buttons_.clear();
}

}  // namespace td
