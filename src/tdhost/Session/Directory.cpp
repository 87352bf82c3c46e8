/*
 * Builds a small JSON body for one request path and answers nothing for others, borrowing the main
 * queue just long enough to read the session count.
 */
#include "Session/Directory.h"

#include <nlohmann/json.hpp>

#include "TDCore/MainQueue.h"
#include "TDCore/Version.h"

namespace td {

Directory::Directory(std::string name) : hostName(std::move(name)) {}

std::optional<std::string> Directory::handle(const std::string& path) const {
  if (path != "/api/info") return std::nullopt;
  int sessions = 0;
  // The local can be captured by reference because sync waits; an unset callback counts as 0.
  MainQueue::sync([&] { sessions = sessionCount ? sessionCount() : 0; });
  try {
    nlohmann::json info = {
        {"app", "tdhost"},
        {"name", hostName},
        {"version", TDVersion::marketing},
        {"build", TDVersion::build},
        {"sessions", sessions},
    };
    return info.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a host name that is not valid UTF-8
  }
}

}  // namespace td
