#pragma once
// The JSON messages between host and viewer. Plain values; encode() returns nothing when a
// double is not finite, decode() returns nothing for malformed input. Thread-safe (no shared state).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td {

struct SignalMessage {
  std::string type;
  std::optional<std::string> sdp{};
  std::optional<std::string> candidate{};
  std::optional<std::string> sdpMid{};
  std::optional<int32_t> sdpMLineIndex{};
  std::optional<std::string> host{};
  std::optional<std::string> user{};
  std::optional<bool> direct{};
  std::optional<std::string> via{};
  std::optional<std::string> message{};
  // "welcome": what the viewer may do, "control" or "view".
  std::optional<std::string> role{};
  // "viewers": who else is connected to the host, by login, one entry per other session.
  std::optional<std::vector<std::string>> viewers{};

  bool operator==(const SignalMessage&) const = default;
};

struct InputEvent {
  std::string t;
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<int64_t> b{};
  std::optional<double> dx{};
  std::optional<double> dy{};
  std::optional<std::string> code{};
  // On "kd": the character the viewer's keyboard layout produced for the key, when the key typed
  // text (no Ctrl, Alt or Meta held). The host types that character when its own layout would
  // give another one for the physical key.
  std::optional<std::string> key{};
  // On "kd": true when the key is held and the viewer's keyboard repeats it. Only a key that
  // carries `key` is sent again; the host types its character again when it typed that character
  // itself, and otherwise leaves the repeating to this computer's own auto-repeat.
  std::optional<bool> repeat{};
  // On "tx": text to type as it is (an input method's committed text).
  std::optional<std::string> text{};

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

// The other message on the "cursor" channel (t = "pos"): where the host's pointer is, at `x`, `y`
// in pixels of a picture of `w` × `h` pixels (the picture size the position was measured in), or
// `hidden` = true while the pointer is off the captured display.
struct CursorPosition {
  std::string t;
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> w{};
  std::optional<double> h{};
  std::optional<bool> hidden{};

  bool operator==(const CursorPosition&) const = default;
};

// One message on the "clipboard" channel, in both directions. A clipboard text travels as one
// or more "text" messages in order: each carries a piece in `text`, and every piece but the last
// has `more` = true. An image travels the same way as "image" messages: `type` "image/png" and
// in `data` a piece of the PNG file, each piece standard Base64 of its own (whole groups of three
// bytes, padding only in the last); `paired` on the pieces of an image that was copied together
// with the text sent just before it. "toolarge" says that the sender's clipboard held `bytes`
// bytes, more than kClipboardLimit, and was not sent (`type` "image/png" for an image, absent for
// text). "refused" (host to viewer) says that the viewer's image of `type` was not taken: it is
// not a PNG file.
struct ClipboardMessage {
  std::string t;
  std::optional<std::string> text{};
  std::optional<bool> more{};
  std::optional<int64_t> bytes{};
  std::optional<std::string> type{};
  std::optional<std::string> data{};
  std::optional<bool> paired{};

  bool operator==(const ClipboardMessage&) const = default;
};

// The largest clipboard text (UTF-8 bytes) or image (PNG bytes) that goes between host and viewer.
constexpr size_t kClipboardLimit = 1 << 20;

// The shared encoder and decoder of the messages above.
namespace JSON {
std::optional<std::string> encode(const SignalMessage& m);
std::optional<std::string> encode(const InputEvent& m);
std::optional<std::string> encode(const CursorShape& m);
std::optional<std::string> encode(const CursorPosition& m);
std::optional<std::string> encode(const ClipboardMessage& m);
std::optional<SignalMessage> decodeSignal(std::string_view text);
std::optional<InputEvent> decodeInput(std::string_view text);
std::optional<CursorShape> decodeCursor(std::string_view text);
std::optional<CursorPosition> decodeCursorPosition(std::string_view text);
std::optional<ClipboardMessage> decodeClipboard(std::string_view text);
}  // namespace JSON

}  // namespace td
