#pragma once
// Consumers of viewer input (the input injector, the test pattern).
#include <cstdint>

#include "TDCore/Messages.h"

namespace td {

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Callable from any thread; returns at once and applies the event on the sink's own queue.
  virtual void handle(const InputEvent& event) = 0;
  // The same for input of one of several sources (a viewer each): a sink may take turns between
  // sources, so that one source's long work does not hold up another's input, but keeps the order
  // of each source's own events. Sources are numbered by the caller; 0 is the unnamed one.
  virtual void handleFrom(uint64_t source, const InputEvent& event) {
    (void)source;
    handle(event);
  }
};

}  // namespace td
