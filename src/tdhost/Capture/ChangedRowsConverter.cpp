/*
 * Numbers each picture, remembers its changed rows, and converts only the band of rows that the
 * given buffer is behind by. The buffer's content tag links the calls: it names the picture the
 * buffer held last.
 */
#include "Capture/ChangedRowsConverter.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>

namespace td {

std::optional<int> ChangedRowsConverter::convert(const platform::GrabbedImage& image, int width, int height,
                                                 rtc::PixelBuffer& into) {
  if (!image.holds(width, height) || into.format() != rtc::PixelFormat::I420 || into.width() != width ||
      into.height() != height)
    return std::nullopt;
  // Counting starts at 1, which leaves tag 0 to mean that the buffer holds no known picture.
  const uint64_t picture = ++pictures_;
  history_.push_back({picture, std::clamp(image.changedTop, 0, height), std::clamp(image.changedBottom, 0, height)});
  while (history_.size() > kHistory) history_.pop_front();

  // The rows the buffer lacks: everything, unless it holds a picture still in the history.
  int top = 0, bottom = height;
  const uint64_t held = into.contentTag();
  // The history must reach back to the picture right after the held one. At picture 20 it covers 5
  // to 20, so a buffer holding 4 is updated in part and one holding 3 is written whole.
  if (held != 0 && held < picture && !history_.empty() && history_.front().picture <= held + 1) {
    top = height;
    bottom = 0;
    for (const Change& c : history_) {
      if (c.picture <= held || c.top >= c.bottom) continue;
      top = std::min(top, c.top);
      bottom = std::max(bottom, c.bottom);
    }
  }
  into.setContentTag(picture);
  // 4:2:0 takes rows in pairs.
  top &= ~1;
  // Changed rows 5 up to 7 widen to 4 up to 8, so the chroma rows, at half the height, start at
  // top / 2 exactly.
  bottom = std::min(height, (bottom + 1) & ~1);
  if (top >= bottom) return 0;
  libyuv::ARGBToI420(image.bgra + size_t(top) * size_t(image.stride), image.stride,
                     into.data(0) + size_t(top) * size_t(into.stride(0)), into.stride(0),
                     into.data(1) + size_t(top / 2) * size_t(into.stride(1)), into.stride(1),
                     into.data(2) + size_t(top / 2) * size_t(into.stride(2)), into.stride(2), width, bottom - top);
  return bottom - top;
}

}  // namespace td
