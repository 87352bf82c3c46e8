#pragma once
// What one viewer holds down: the keys it pressed (by code name, in press order) and the mouse
// buttons. A key counts when the key map knows its name, or when its press carries the character
// it typed (its name may then be anything: the host types the character and keeps what it
// needed for that until the release). Every input event of the viewer passes through here on its way to the input sink;
// when the viewer's session ends, release() hands the sink a key-up for each key and a button-up
// for each button still held, so that nothing stays pressed on this computer after the viewer left. The events go to the sink
// as this viewer's own source (InputSink::handleFrom), a number no other HeldInput has.
//
// Threads: forward() runs on WebRTC's data-channel thread, release() on the main queue; `mutex_`
// guards the state and is held while an event is handed to the sink (handle() returns at once),
// so every event forwarded before release() reaches the sink before the releases do.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TDCore/InputSink.h"
#include "TDCore/Messages.h"

namespace td {

class HeldInput {
 public:
  // The most buttons one viewer may hold at once; a press of yet another button is dropped.
  static constexpr size_t kMaxButtons = 16;
  // The most keys of names the key map does not know that one viewer may hold at once; a press of
  // yet another is dropped.
  static constexpr size_t kMaxOtherKeys = 16;

  HeldInput();
  uint64_t source() const { return source_; }

  // Notes what the event presses or releases and hands it to the sink. After release() events are
  // dropped.
  void forward(const InputEvent& event, InputSink& sink);
  // Hands the sink the releases of everything still held (keys in reverse press order, then the
  // buttons) and drops every later event. Later calls do nothing.
  void release(InputSink& sink);

 private:
  const uint64_t source_;
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::string> keys_;  // each once; at most kMaxOtherKeys the key map does not know
  std::vector<int64_t> buttons_;   // each once, at most kMaxButtons
};

}  // namespace td
