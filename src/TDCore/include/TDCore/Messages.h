#pragma once
// The three JSON messages between host and viewer. Plain values; encode() returns nothing when a
// double is not finite, decode() returns nothing for malformed input. Thread-safe (no shared state).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td {

struct SignalMessage {
  std::string type;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdpMid;
  std::optional<int32_t> sdpMLineIndex;
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<bool> direct;
  std::optional<std::string> via;
  std::optional<std::string> message;
  // "welcome": what the viewer may do, "control" or "view".
  std::optional<std::string> role;
  // "viewers": who else is connected to the host, by login, one entry per other session.
  std::optional<std::vector<std::string>> viewers;

  bool operator==(const SignalMessage&) const = default;
};

struct InputEvent {
  std::string t;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<int64_t> b;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<std::string> code;

  bool operator==(const InputEvent&) const = default;
};

struct CursorShape {
  std::string png;
  double w = 0;
  double h = 0;
  double hx = 0;
  double hy = 0;
  double sw = 1;

  bool operator==(const CursorShape&) const = default;
};

// The shared encoder and decoder of the messages above.
namespace JSON {
std::optional<std::string> encode(const SignalMessage& m);
std::optional<std::string> encode(const InputEvent& m);
std::optional<std::string> encode(const CursorShape& m);
std::optional<SignalMessage> decodeSignal(std::string_view text);
std::optional<InputEvent> decodeInput(std::string_view text);
std::optional<CursorShape> decodeCursor(std::string_view text);
}  // namespace JSON

}  // namespace td
