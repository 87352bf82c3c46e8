#pragma once
// What the fuzz targets share: the input as text, and the check that ends the run with a finding
// when a property of the product does not hold (libFuzzer keeps the input as a crash).
//
// Threading: each target runs on libFuzzer's one thread, which also counts as the main thread.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace td::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// Valid UTF-8; NUL is a character like any other (g_utf8_validate alone refuses it).
inline bool isUtf8(std::string_view s) {
  for (;;) {
    const size_t nul = s.find('\0');
    const std::string_view piece = s.substr(0, nul);
    if (!g_utf8_validate(piece.data(), gssize(piece.size()), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    s.remove_prefix(nul + 1);
  }
}

}  // namespace td::fuzz
