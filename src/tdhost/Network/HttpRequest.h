#pragma once
// A parsed HTTP request head: the request line's words and the headers. A plain value, held only
// while its connection's thread handles it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace td {

struct HttpRequest {
  std::vector<std::string> words;               // the request line split at spaces
  std::map<std::string, std::string> headers;  // lower-cased name -> trimmed value; last one wins

  // Parses a head without its final blank line. Invalid UTF-8 is replaced, never refused.
  static HttpRequest parse(std::string_view head);

  // The second word cut at the first '?', or "/" when nothing is left.
  std::string path() const;

  const std::string* header(const std::string& lowerName) const;
};

// Replaces every invalid UTF-8 sequence in bytes with U+FFFD.
std::string sanitizedUtf8(std::string_view bytes);

}  // namespace td
