#pragma once
// One entry of the update feed: the newest build of an application and where its archive lies.
#include <cstdint>
#include <optional>
#include <string>

namespace td {

struct UpdateFeed {
  std::string version;    // shown to users only, never compared
  int64_t build = 0;      // compared with the running build
  std::string url;        // the zip archive holding the new application bundle
  std::string sha256;     // hexadecimal, either case
  int64_t size = 0;       // exact archive length in bytes
  std::string signature;  // Base64 Ed25519 signature of the archive's bytes
  std::optional<std::string> minimumSystemVersion;  // dotted numbers; absent or null: no limit

  // Decodes a feed from JSON text. Unknown members are ignored; a missing required member or a
  // member of the wrong type throws std::invalid_argument whose text describes the problem.
  static UpdateFeed decode(const std::string& json);
  std::string encode() const;
};

}  // namespace td
