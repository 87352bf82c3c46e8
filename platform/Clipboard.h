#pragma once
// The system clipboard's text and PNG image, for the host controller, which passes them between
// this computer and the viewers. A back end per platform implements it (X11: the CLIPBOARD
// selection).
//
// Threading: start, set and the destructor are called from one thread (the main queue); the
// callback runs on the clipboard's own thread and must be set before start().
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace td::platform {

// What one copy put on the clipboard: its text, its image as a PNG file, or both. Something the
// copying program offered above the limit is left out and only its size given.
struct ClipboardContent {
  std::optional<std::string> text{};  // UTF-8
  std::optional<std::string> png{};   // the bytes of a PNG file
  size_t textTooLarge = 0;          // bytes of text over the limit, not read (0: none)
  size_t pngTooLarge = 0;           // bytes of PNG over the limit, not read (0: none)

  bool operator==(const ClipboardContent&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Another program copied: what it offers as text (UTF-8) and as image/png, each at most
  // `limit` bytes. Nothing of either kind gives an empty content.
  std::function<void(ClipboardContent content)> onChange;

  // Connects and starts watching; an error sentence when the clipboard cannot be used.
  virtual std::string start() = 0;
  // From now on the clipboard holds this text and/or PNG image (until another program takes it
  // over). The clipboard's own taking over is not reported through onChange.
  virtual void set(ClipboardContent content) = 0;
  void setText(std::string text) { set(ClipboardContent{.text = std::move(text)}); }
  // The connection to the display server broke: this clipboard does nothing any more, and a new
  // one is needed once the display is back. Any thread.
  virtual bool lost() const { return false; }
};

// The platform's clipboard; `limit` is the largest text or image (in bytes) it reads.
std::unique_ptr<Clipboard> makeClipboard(size_t limit);

}  // namespace td::platform
