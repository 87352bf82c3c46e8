#pragma once
// The info API: answers /api/info with the host's name, version and current viewer count.
//
// Threads: created on the main thread; handle() is called on connection threads and reads the
// session count on the main queue, waiting for it. sessionCount is assigned once at start-up,
// before any connection is served, and must be called on the main thread.
#include <functional>
#include <optional>
#include <string>

namespace td {

class Directory {
 public:
  explicit Directory(std::string hostName);

  const std::string hostName;
  std::function<int()> sessionCount;

  // The JSON body for path, or nothing for any path other than "/api/info".
  std::optional<std::string> handle(const std::string& path) const;
};

}  // namespace td
