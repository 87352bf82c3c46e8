/*
 * Converts the update feed between JSON text and a struct. Decoding throws std::invalid_argument
 * at the first malformed member, so no partly filled feed is returned, and Updater::check reports
 * that as badFeed. Only presence, type and integer range are tested here; Updater::download
 * compares size, digest and signature with the archive.
 */
#include "TDCore/UpdateFeed.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace td {

namespace {
using nlohmann::json;

// An explicit null counts as missing. The result refers into obj, which must outlive it.
const json& member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) throw std::invalid_argument(std::string("missing member \"") + key + "\"");
  return *it;
}

std::string text(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_string()) throw std::invalid_argument(std::string("member \"") + key + "\" is not a string");
  return v.get<std::string>();
}

int64_t integer(const json& obj, const char* key) {
  const json& v = member(obj, key);
  // A number written as 2.0 is a float to the parser and is refused.
  if (!v.is_number_integer()) throw std::invalid_argument(std::string("member \"") + key + "\" is not an integer");
  // Without this, 9223372036854775808 would turn negative in the conversion below.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
    throw std::invalid_argument(std::string("member \"") + key + "\" is out of range");
  return v.get<int64_t>();
}
}  // namespace

UpdateFeed UpdateFeed::decode(const std::string& text_) {
  json obj;
  try {
    obj = json::parse(text_);
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("the data isn't valid JSON (") + e.what() + ")");
  }
  if (!obj.is_object()) throw std::invalid_argument("the feed is not a JSON object");
  UpdateFeed feed;
  feed.version = text(obj, "version");
  feed.build = integer(obj, "build");
  feed.url = text(obj, "url");
  feed.sha256 = text(obj, "sha256");
  feed.size = integer(obj, "size");
  feed.signature = text(obj, "signature");
  auto it = obj.find("minimumSystemVersion");
  if (it != obj.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("member \"minimumSystemVersion\" is not a string");
    feed.minimumSystemVersion = it->get<std::string>();
  }
  return feed;
}

std::string UpdateFeed::encode() const {
  json obj = {{"version", version}, {"build", build}, {"url", url},
              {"sha256", sha256}, {"size", size},   {"signature", signature}};
  // Left out when unset, which decode reads back as unset.
  if (minimumSystemVersion) obj["minimumSystemVersion"] = *minimumSystemVersion;
  return obj.dump();
}

}  // namespace td
