#pragma once
// The words a user of this platform reads: what the machine is called and what to do when
// capture, input or the display is not available. Linux and macOS each supply their own
// (platform/linux/PlatformWords.cpp, platform/macos/PlatformWords.cpp, chosen at build time);
// everything else that a user reads is the same on both.
//
// Stateless: constant texts, safe to read from any thread.
#include <string_view>

namespace td::PlatformWords {

// The machine in a sentence: "this computer" on Linux, "this Mac" on macOS.
std::string_view thisMachine();

// The host's name when the system reports none: "computer" on Linux, "Mac" on macOS.
std::string_view machineFallbackName();

// Advice when the screen cannot be captured, one line after the reason.
std::string_view captureRemedy();

// Advice when there is no display to capture at all (no DISPLAY, no server behind it).
std::string_view noDisplayRemedy();

// The two log lines printed when viewer input cannot be posted: what is missing, then what to do.
std::string_view inputUnavailable();
std::string_view inputRemedy();

// Where the user finds the applications folder and moves things by hand: "your file manager" on
// Linux, "Finder" on macOS (used as "Drag it into Applications in " + this + " instead.").
std::string_view fileManager();

}  // namespace td::PlatformWords
