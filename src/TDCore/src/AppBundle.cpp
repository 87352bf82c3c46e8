/*
 * Finds the bundle the running program lies in and reads text values from its property list
 * through libplist. Each lookup loads and parses the list afresh, so nothing is cached, and one
 * that can't be read gives none rather than an exception. The strict integer parser at the end
 * stands apart from the bundle code.
 */
#include "TDCore/AppBundle.h"

#include <plist/plist.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace td {

namespace {
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Null for a file that is missing, empty, over 16 MiB or without a dictionary at its root, so a
// non-null result can go straight to plist_dict_get_item.
Plist load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.size() > 16 * 1024 * 1024) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data.data(), uint32_t(data.size()), &root);
  if (root && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    root = nullptr;
  }
  return Plist(root);
}
}  // namespace

// /opt/X.app/Contents/MacOS/tool gives /opt/X.app; outside that layout the executable's own folder
// is used.
AppBundle AppBundle::main() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto macos = exe.parent_path();
  auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents") return AppBundle(contents.parent_path());
  return AppBundle(macos);
}

std::optional<std::string> AppBundle::infoString(const std::string& key) const {
  Plist root = load(infoPlist());
  if (!root) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  // libplist hands out an allocated copy, which is freed once result holds the text.
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  free(value);
  return result;
}

bool AppBundle::loads() const { return load(infoPlist()) != nullptr; }

std::optional<int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool negative = false;
  if (*begin == '+' || *begin == '-') {
    negative = *begin == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  for (const char* p = begin; p != end; ++p)
    if (*p < '0' || *p > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, err] = std::from_chars(begin, end, magnitude);
  if (err != std::errc() || ptr != end) return std::nullopt;
  if (!negative && magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  // The negative side reaches one further: -9223372036854775808 has magnitude 2^63, which the
  // unsigned subtraction below turns into INT64_MIN without signed overflow.
  if (negative && magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

}  // namespace td
