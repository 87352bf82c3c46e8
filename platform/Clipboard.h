#pragma once
// The system clipboard's text, for the host controller, which passes it between this computer and
// the viewers. A back end per platform implements it (X11: the CLIPBOARD selection).
//
// Threading: start, setText and the destructor are called from one thread (the main queue); the
// callbacks run on the clipboard's own thread and must be set before start().
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace td::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Text that another program put on the clipboard, as UTF-8, at most `limit` bytes.
  std::function<void(std::string text)> onText;
  // Another program put more than `limit` bytes of text on the clipboard; it is not read.
  std::function<void(size_t bytes)> onTooLarge;

  // Connects and starts watching; an error sentence when the clipboard cannot be used.
  virtual std::string start() = 0;
  // From now on the clipboard holds this text (until another program takes it over). The
  // clipboard's own taking over is not reported through onText.
  virtual void setText(std::string text) = 0;
};

// The platform's clipboard; `limit` is the largest text (in bytes) it reads.
std::unique_ptr<Clipboard> makeClipboard(size_t limit);

}  // namespace td::platform
