#pragma once
// Consumers of viewer input (the input injector, the test pattern).
#include "TDCore/Messages.h"

namespace td {

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Callable from any thread; returns at once and applies the event on the sink's own queue.
  virtual void handle(const InputEvent& event) = 0;
};

}  // namespace td
