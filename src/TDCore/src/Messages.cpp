// JSON encoding and decoding of the wire messages (nlohmann/json).
//
// Encoding writes required fields always and optional fields only when present (never null).
// Decoding accepts keys in any order, ignores unknown keys, treats a missing or null optional as
// absent and fails on a missing required key or a value of the wrong JSON type. Integer fields
// (`b`, `sdpMLineIndex`) take JSON integers only, within their range; double fields take any finite
// JSON number. Nothing here throws to the caller, and there is no shared state.
#include "TDCore/Messages.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace td::JSON {
namespace {

using nlohmann::json;

// Compact output. Text that is not valid UTF-8 is written with replacement characters rather than
// making the whole message unencodable.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

template <class T>
void put(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// Readers for one key of a decoded object. Each returns false when the value is present with the
// wrong type; a missing or null key leaves the optional absent.
class Reader {
 public:
  explicit Reader(const json& object) : o_(object) {}

  bool text(const char* key, std::optional<std::string>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }

  bool texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_array()) return false;
    std::vector<std::string> list;
    for (const auto& item : *v) {
      if (!item.is_string()) return false;
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return true;
  }

  bool boolean(const char* key, std::optional<bool>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }

  bool number(const char* key, std::optional<double>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_number()) return false;
    double d = v->get<double>();
    if (!std::isfinite(d)) return false;  // e.g. 1e999, which no double can hold
    out = d;
    return true;
  }

  template <class Int>
  bool integer(const char* key, std::optional<Int>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
      out = static_cast<Int>(u);
      return true;
    }
    if (v->is_number_integer()) {
      auto i = v->get<int64_t>();
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
      out = static_cast<Int>(i);
      return true;
    }
    return false;  // a fraction, an exponent form, or not a number at all
  }

  // Required fields: present and non-null.
  bool requiredText(const char* key, std::string& out) const {
    std::optional<std::string> v;
    if (!text(key, v) || !v) return false;
    out = std::move(*v);
    return true;
  }
  bool requiredNumber(const char* key, double& out) const {
    std::optional<double> v;
    if (!number(key, v) || !v) return false;
    out = *v;
    return true;
  }

 private:
  const json* find(const char* key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& o_;
};

// Parses text into a JSON object; nothing for malformed text or a non-object.
std::optional<json> parseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Builds an object with fill(json&) and writes it; nothing when filling or writing fails.
template <class Fill>
std::optional<std::string> encodeObject(Fill fill) {
  try {
    json j = json::object();
    fill(j);
    return dump(j);
  } catch (...) {
    return std::nullopt;
  }
}

// Parses text into an object and reads a T from it with read(const Reader&, T&); nothing when the
// text is not an object or a field is wrong.
template <class T, class Read>
std::optional<T> decodeObject(std::string_view text, Read read) {
  try {
    auto j = parseObject(text);
    if (!j) return std::nullopt;
    T m;
    if (!read(Reader(*j), m)) return std::nullopt;
    return m;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> encode(const SignalMessage& m) {
  return encodeObject([&](json& j) {
    j["type"] = m.type;
    put(j, "sdp", m.sdp);
    put(j, "candidate", m.candidate);
    put(j, "sdpMid", m.sdpMid);
    put(j, "sdpMLineIndex", m.sdpMLineIndex);
    put(j, "host", m.host);
    put(j, "user", m.user);
    put(j, "direct", m.direct);
    put(j, "via", m.via);
    put(j, "message", m.message);
    put(j, "role", m.role);
    put(j, "viewers", m.viewers);
  });
}

std::optional<std::string> encode(const InputEvent& m) {
  if (!finite(m.x) || !finite(m.y) || !finite(m.dx) || !finite(m.dy)) return std::nullopt;
  return encodeObject([&](json& j) {
    j["t"] = m.t;
    put(j, "x", m.x);
    put(j, "y", m.y);
    put(j, "b", m.b);
    put(j, "dx", m.dx);
    put(j, "dy", m.dy);
    put(j, "code", m.code);
    put(j, "key", m.key);
    put(j, "repeat", m.repeat);
    put(j, "text", m.text);
  });
}

std::optional<std::string> encode(const CursorShape& m) {
  for (double d : {m.w, m.h, m.hx, m.hy, m.sw})
    if (!std::isfinite(d)) return std::nullopt;
  return encodeObject([&](json& j) {
    j["png"] = m.png;
    j["w"] = m.w;
    j["h"] = m.h;
    j["hx"] = m.hx;
    j["hy"] = m.hy;
    j["sw"] = m.sw;
  });
}

std::optional<std::string> encode(const CursorPosition& m) {
  if (!finite(m.x) || !finite(m.y) || !finite(m.w) || !finite(m.h)) return std::nullopt;
  return encodeObject([&](json& j) {
    j["t"] = m.t;
    put(j, "x", m.x);
    put(j, "y", m.y);
    put(j, "w", m.w);
    put(j, "h", m.h);
    put(j, "hidden", m.hidden);
  });
}

std::optional<std::string> encode(const ClipboardMessage& m) {
  return encodeObject([&](json& j) {
    j["t"] = m.t;
    put(j, "text", m.text);
    put(j, "more", m.more);
    put(j, "bytes", m.bytes);
    put(j, "type", m.type);
    put(j, "data", m.data);
    put(j, "paired", m.paired);
  });
}

std::optional<SignalMessage> decodeSignal(std::string_view text) {
  return decodeObject<SignalMessage>(text, [](const Reader& r, SignalMessage& m) {
    return r.requiredText("type", m.type) && r.text("sdp", m.sdp) && r.text("candidate", m.candidate) &&
           r.text("sdpMid", m.sdpMid) && r.integer("sdpMLineIndex", m.sdpMLineIndex) &&
           r.text("host", m.host) && r.text("user", m.user) && r.boolean("direct", m.direct) &&
           r.text("via", m.via) && r.text("message", m.message) && r.text("role", m.role) &&
           r.texts("viewers", m.viewers);
  });
}

std::optional<InputEvent> decodeInput(std::string_view text) {
  return decodeObject<InputEvent>(text, [](const Reader& r, InputEvent& m) {
    return r.requiredText("t", m.t) && r.number("x", m.x) && r.number("y", m.y) && r.integer("b", m.b) &&
           r.number("dx", m.dx) && r.number("dy", m.dy) && r.text("code", m.code) &&
           r.text("key", m.key) && r.boolean("repeat", m.repeat) && r.text("text", m.text);
  });
}

std::optional<CursorShape> decodeCursor(std::string_view text) {
  return decodeObject<CursorShape>(text, [](const Reader& r, CursorShape& m) {
    return r.requiredText("png", m.png) && r.requiredNumber("w", m.w) && r.requiredNumber("h", m.h) &&
           r.requiredNumber("hx", m.hx) && r.requiredNumber("hy", m.hy) && r.requiredNumber("sw", m.sw);
  });
}

std::optional<CursorPosition> decodeCursorPosition(std::string_view text) {
  return decodeObject<CursorPosition>(text, [](const Reader& r, CursorPosition& m) {
    return r.requiredText("t", m.t) && r.number("x", m.x) && r.number("y", m.y) && r.number("w", m.w) &&
           r.number("h", m.h) && r.boolean("hidden", m.hidden);
  });
}

std::optional<ClipboardMessage> decodeClipboard(std::string_view text) {
  return decodeObject<ClipboardMessage>(text, [](const Reader& r, ClipboardMessage& m) {
    return r.requiredText("t", m.t) && r.text("text", m.text) && r.boolean("more", m.more) &&
           r.integer("bytes", m.bytes) && r.text("type", m.type) && r.text("data", m.data) &&
           r.boolean("paired", m.paired);
  });
}

}  // namespace td::JSON
