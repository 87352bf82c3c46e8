#pragma once
// Standard Base64 (RFC 4648, with padding, no line breaks) both ways. Pure functions, any thread.
#include <optional>
#include <string>
#include <string_view>

namespace td {

std::string encodeBase64(std::string_view bytes);
// Standard Base64 with padding, nothing else: no whitespace, no line breaks, no missing padding.
std::optional<std::string> decodeBase64Strict(std::string_view text);

}  // namespace td
