#pragma once
// The structural check every clipboard image passes before anyone (an X client, another viewer)
// is given it: the PNG signature, an IHDR chunk first with a length of 13 and a picture of 1 to
// kPngMaxSide pixels on each side, then chunks whose lengths stay inside the file up to an IEND
// chunk, the whole file at most kClipboardLimit bytes. Pixels are not decoded.
//
// Threading: pure functions; any thread.
#include <cstdint>
#include <string_view>

namespace td {

constexpr uint32_t kPngMaxSide = 16384;

struct PngCheck {
  const char* problem = nullptr;  // null: the file passed; otherwise why it did not, for the log
  uint32_t width = 0;
  uint32_t height = 0;

  explicit operator bool() const { return problem == nullptr; }
};

PngCheck checkPng(std::string_view file);

}  // namespace td
