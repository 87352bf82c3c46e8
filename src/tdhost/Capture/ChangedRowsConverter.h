#pragma once
// Converts grabbed BGRA pictures into pooled I420 buffers (BT.601, video range), writing only the
// rows that a buffer does not hold yet. Each buffer is tagged with the number of the picture it
// holds; a buffer that comes back from the pool holding picture k needs only the rows that changed
// in the pictures after k (the grabber says which rows changed in each), when those are still in
// the recent history. A buffer fresh from memory, or one too far behind, is written whole.
//
// Threading: one instance per capture run, used on the capture queue only.
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/ScreenGrabber.h"
#include "webrtc/api/PixelBuffer.h"

namespace td {

class ChangedRowsConverter {
 public:
  // Writes the top-left width x height pixels of `image` (both even) into `into`, an I420 buffer of
  // that size, and tags it. Returns the number of rows converted; empty, with nothing read or
  // written, when the image does not hold that many pixels or the buffer is not of that size (a
  // picture grabbed for another geometry: the caller drops it and plans again).
  std::optional<int> convert(const platform::GrabbedImage& image, int width, int height, rtc::PixelBuffer& into);

 private:
  struct Change {
    uint64_t picture;
    int top, bottom;
  };
  static constexpr size_t kHistory = 16;
  uint64_t pictures_ = 0;
  std::deque<Change> history_;  // the changed rows of the latest pictures, oldest first
};

}  // namespace td
