#pragma once
// Terminal output of the host: progress lines and the fatal-error exit.
// Thread-safe: each line is handed to standard error in a single write.
#include <string_view>

namespace td {

// Writes "[HH:mm:ss.SSS] message\n" to standard error (local time).
void log(std::string_view message);

// Writes "tdhost: message\n" to standard error and exits with status 2. No clean-up runs.
[[noreturn]] void fail(std::string_view message);

// Formats the local time of now as "HH:mm:ss.SSS".
std::string_view formatClock(char (&out)[16]);

}  // namespace td
