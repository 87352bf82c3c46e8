// Linux words: "this computer", and remedies in terms of the X server (DISPLAY, XTEST) and the
// test pattern. Wayland sessions are not captured yet, so the remedies say so.
#include "PlatformWords.h"

namespace td::PlatformWords {

std::string_view thisMachine() { return "this computer"; }

std::string_view machineFallbackName() { return "computer"; }

std::string_view captureRemedy() {
  return "tdhost captures an X display: run it in an X11 session (Wayland is not supported yet) with DISPLAY set, "
         "or use --test-pattern";
}

std::string_view noDisplayRemedy() {
  return "set DISPLAY to a running X server (for example DISPLAY=:0), or use --test-pattern";
}

std::string_view inputUnavailable() {
  return "the XTest extension is not available: viewing works, but mouse and keyboard won't until it is";
}

std::string_view inputRemedy() {
  return "X server → enable the XTEST extension (drop \"-extension XTEST\" from its command line), then restart tdhost";
}

std::string_view fileManager() { return "your file manager"; }

}  // namespace td::PlatformWords
