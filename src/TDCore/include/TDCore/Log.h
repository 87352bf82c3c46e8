#pragma once
// Terminal output of the host: progress lines and the fatal-error exit.
// Thread-safe: each line is handed to standard error in a single write.
#include <string>
#include <string_view>

namespace td {

// Writes "[HH:mm:ss.SSS] message\n" to standard error (local time), with the control characters
// of message shown as printable escapes.
void log(std::string_view message);

// text with every control character (line feeds and carriage returns too) written as \xNN.
std::string printable(std::string_view text);

// Writes "tdhost: message\n" to standard error and exits with status 2 (or the given status). No
// clean-up runs.
[[noreturn]] void fail(std::string_view message);
[[noreturn]] void fail(std::string_view message, int status);

// Formats the local time of now as "HH:mm:ss.SSS".
std::string_view formatClock(char (&out)[16]);

}  // namespace td
