#pragma once
// How many viewers the running host has, read from its info API on the loopback listener.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace td::ViewerCount {

// The host's info endpoint. The port is fixed: a host started on another port gives no count.
inline constexpr const char* url = "http://127.0.0.1:7400/api/info";

// GETs url (3 s timeout, nothing cached) and gives the integer member "sessions" of the JSON
// object in the body; none on any failure. Blocks: call off the main thread.
std::optional<int64_t> fetch(const std::string& url);

// Fetches on the agent's one viewer-count worker thread and hands the result to done on the main queue.
void fetchAsync(std::function<void(std::optional<int64_t>)> done, const std::string& from = url);

// The menu line: "No one connected", "1 viewer connected", "3 viewers connected"; "" for none.
std::string title(std::optional<int64_t> count);

}  // namespace td::ViewerCount
