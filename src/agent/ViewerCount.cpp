/*
 * Asks the host for its session count and turns the answer into a menu line. fetchAsync() runs the
 * blocking fetch() on a worker queue and posts the result back to the main queue, where the
 * callback may touch main-thread state.
 */
#include "ViewerCount.h"

#include "TDCore/MainQueue.h"
#include "TDCore/SerialQueue.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <thread>

namespace td::ViewerCount {

std::optional<int64_t> fetch(const std::string& from) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, from.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  // Keeps curl from using signals for its timeouts, which would be unsafe off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // straight to the loopback listener
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    auto* text = static_cast<std::string*>(out);
    // Returning fewer bytes than were offered makes curl abort with a write error, so an oversized
    // answer ends as no count.
    if (text->size() > (1 << 20)) return size_t(0);  // an info answer is small
    text->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value, which fails the
  // is_object() test below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("sessions");
  if (it == json.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

void fetchAsync(std::function<void(std::optional<int64_t>)> done, const std::string& from) {
  // One worker for every request, in order; joined when the process exits.
  static SerialQueue worker("agent.viewers");
  worker.async([done = std::move(done), from] {
    auto count = fetch(from);
    MainQueue::post([done, count] { done(count); });
  });
}

std::string title(std::optional<int64_t> count) {
  if (!count) return "";
  if (*count == 0) return "No one connected";
  return std::to_string(*count) + " viewer" + (*count == 1 ? "" : "s") + " connected";
}

}  // namespace td::ViewerCount
