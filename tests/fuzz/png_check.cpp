// The clipboard image check: whatever passes starts with the PNG signature, declares a picture of
// 1 to 16384 pixels on each side, fits the limit and ends with an IEND chunk; the same bytes
// always get the same answer.
#include "FuzzSupport.h"
#include "TDCore/Messages.h"
#include "TDCore/PngCheck.h"

using namespace td;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::text(data, size);
  const PngCheck check = checkPng(file);
  const PngCheck again = checkPng(file);
  require(bool(check) == bool(again) && check.width == again.width && check.height == again.height,
          "the check is deterministic");
  if (!check) return 0;
  require(file.size() <= kClipboardLimit, "a passed file fits the limit");
  require(file.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8), "a passed file has the signature");
  require(check.width >= 1 && check.width <= kPngMaxSide && check.height >= 1 && check.height <= kPngMaxSide,
          "a passed file's picture has sane sides");
  require(file.size() >= 12 && file.substr(file.size() - 8, 4) == "IEND", "a passed file ends with IEND");
  return 0;
}
