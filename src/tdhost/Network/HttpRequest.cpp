/*
 * Turns the raw bytes of a request head into words and headers. parse() first repairs the text
 * with sanitizedUtf8(), so the stored strings are valid UTF-8; path() and header() then read from
 * them without changing anything.
 */
#include "Network/HttpRequest.h"

#include <cctype>

namespace td {

std::string sanitizedUtf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // The ranges shut out overlong forms, surrogates and values above U+10FFFF. Bytes 80 to C1 and
    // F5 to FF can't start a sequence, so each is replaced alone.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of a broken sequence with one replacement character.
    std::size_t j = 1;
    // For E2 82 41 the loop stops at j = 2: one replacement stands for E2 82, and 41 is read
    // afresh as "A". Input that ends early stops it too.
    for (; j <= need && i + j < in.size(); ++j) {
      auto b = static_cast<unsigned char>(in[i + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

HttpRequest HttpRequest::parse(std::string_view rawHead) {
  HttpRequest request;
  // The views below point into this copy; what the request keeps is copied out of it.
  std::string head = sanitizedUtf8(rawHead);
  std::string_view rest = head;
  bool first = true;
  for (;;) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    if (first) {
      std::size_t i = 0;
      while (i < line.size()) {
        std::size_t space = line.find(' ', i);
        if (space == std::string_view::npos) space = line.size();
        // Runs of spaces add no empty words: "GET  /a" gives GET and /a.
        if (space > i) request.words.emplace_back(line.substr(i, space - i));
        i = space + 1;
      }
      first = false;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      // Split at the first colon only, so "Host: pc:8080" keeps pc:8080. Lines without a colon are
      // skipped.
      request.headers[name] = std::string(trimmed(line.substr(colon + 1)));
    }
    // Tested after the line is handled, so a last line without a line break still counts.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return request;
}

std::string HttpRequest::path() const {
  if (words.size() < 2) return "/";
  const std::string& target = words[1];
  std::size_t i = 0;
  while (i < target.size() && target[i] == '?') ++i;  // empty pieces are dropped
  if (i == target.size()) return "/";
  std::size_t q = target.find('?', i);
  return target.substr(i, q == std::string::npos ? std::string::npos : q - i);
}

// The pointer is good only while the request lives and its headers stay unchanged. A header with
// an empty value isn't null.
const std::string* HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace td
