#pragma once
// tdhost's command line: the options record, its parser and the usage text.
// Parsed once on the main thread at start-up, before any other thread exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td {

struct Options {
  uint16_t port = 7400;
  std::optional<std::string> listen;
  std::vector<std::string> allow;
  std::vector<std::string> allowView;  // --allow-view: logins that may watch but not control
  int64_t display = 0;
  int64_t maxWidth = 2560;
  int64_t fps = 60;
  int64_t bitrateMbps = 20;
  int64_t maxViewers = 16;  // --max-viewers: sessions at once; one login may hold half of them
  bool testPattern = false;
  bool noAuth = false;
  bool noLocal = false;
  bool webClient = false;
  bool https = false;  // --https: the tailnet address over TLS with this machine's Tailscale certificate
  bool shareClipboardWithViewers = false;  // --share-clipboard-with-viewers: view-only viewers get the clipboard too

  bool operator==(const Options&) const = default;
};

// The help text, lines joined by line feeds, without a line feed after the last one. It names the
// machine in this platform's words.
extern const std::string usage;

// The one line --version prints: "tdhost " + marketing version + " (build " + build + ")".
std::string versionLine();

// What the command line asks for: run with options, print the usage or the version, or stop with a
// fatal message.
struct OptionsOutcome {
  enum class Kind { run, help, version, failure };
  Kind kind = Kind::run;
  Options options;      // the options read so far (complete when kind is run)
  std::string failure;  // the message for fail() when kind is failure
};

// Reads the arguments that follow the program path. Never exits; see parseOptions.
OptionsOutcome readOptions(const std::vector<std::string>& args);

// Parses the full argument vector (argv[0] is the program path and is skipped). On "-h"/"--help"
// prints the usage and a line feed to standard output and exits 0, on "--version" the version line;
// on a bad command line calls fail().
Options parseOptions(const std::vector<std::string>& argv);

// Strict decimal integer: optional sign, digits only, no spaces; nothing when unreadable or out of
// the 64-bit range.
std::optional<int64_t> parseStrictInteger(std::string_view text);

// The maximum video bitrate in bits per second (bitrateMbps × 1,000,000), or nothing when that
// product does not fit a signed 64-bit integer.
std::optional<int64_t> maxBitrateBps(const Options& options);

}  // namespace td
