// macOS words: "this Mac", and remedies in terms of the privacy permissions in System Settings.
#include "PlatformWords.h"

namespace td::PlatformWords {

// The returned view points at a string literal, as in the functions below, so it stays valid for
// the whole run and callers need not copy it.
std::string_view thisMachine() { return "this Mac"; }

std::string_view machineFallbackName() { return "Mac"; }

std::string_view captureRemedy() {
  return "grant Screen Recording to the app that runs tdhost (System Settings → Privacy & Security), then restart it";
}

// Repeats the text of captureRemedy() word for word; rewording one leaves the other unchanged.
std::string_view noDisplayRemedy() {
  return "grant Screen Recording to the app that runs tdhost (System Settings → Privacy & Security), then restart it";
}

std::string_view inputUnavailable() {
  return "Accessibility permission is missing: viewing works, but mouse and keyboard won't until you grant it";
}

// Gives the settings path for the permission that inputUnavailable() only names.
std::string_view inputRemedy() {
  return "System Settings → Privacy & Security → Accessibility → enable the app running tdhost, then restart tdhost";
}

std::string_view fileManager() { return "Finder"; }

}  // namespace td::PlatformWords
