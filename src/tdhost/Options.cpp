/*
 * Turns the command line into an Options record. parseOptions() drops the program path and hands
 * the rest to readOptions(), which walks the arguments from left to right and passes values to
 * setValue(). That function checks numbers with parseStrictInteger() and, for most of them,
 * against the ranges in kNumberOptions. readOptions() only describes the outcome; parseOptions()
 * acts on it by returning the options, printing and exiting, or calling fail(). The first bad
 * argument, help request or version request ends the walk.
 */
#include "Options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "PlatformWords.h"
#include "TDCore/Log.h"
#include "TDCore/Version.h"

namespace td {

// Built at run time because it contains thisMachine(), so initialisers of globals in other source
// files must not rely on it. The defaults quoted in it are plain text and must be kept in step
// with Options.
const std::string usage =
    "tdhost: Tarn Desktop host agent\n"
    "\n"
    "USAGE: tdhost [options]\n"
    "\n"
    "  --port N          port for the web client and signaling (default 7400)\n"
    "  --listen IP       address to listen on (default: " + std::string(PlatformWords::thisMachine()) +
    "'s Tailscale IPv4)\n"
    "  --allow LOGIN     extra Tailscale login allowed to connect (repeatable;\n"
    "                    this machine's owner is always allowed)\n"
    "  --allow-view LOGIN  Tailscale login allowed to watch without control (repeatable)\n"
    "  --share-clipboard-with-viewers  also send what is copied here to view-only viewers\n"
    "  --display N       display index to stream (default 0)\n"
    "  --max-width PX    downscale wider displays to this width (default 2560)\n"
    "  --fps N           maximum frame rate (default 60)\n"
    "  --bitrate MBPS    maximum video bitrate (default 20)\n"
    "  --max-viewers N   viewers at once, one login at most half of them (default 16)\n"
    "  --test-pattern    stream a synthetic test pattern instead of the screen and\n"
    "                    show received input on it (no permissions needed)\n"
    "  --web-client      also serve the browser client (debugging only)\n"
    "  --https           serve the tailnet address over HTTPS with the certificate that\n"
    "                    `tailscale cert` issues for this machine's MagicDNS name\n"
    "  --no-local        don't also serve http://localhost:PORT on " + std::string(PlatformWords::thisMachine()) + "\n"
    "  --no-auth         skip the Tailscale access check (only allowed with a loopback --listen)\n"
    "  --version         print the version and exit\n"
    "\n"
    "A value can also be joined to its option: --port=7401.";

std::string versionLine() {
  return std::string("tdhost ") + TDVersion::marketing + " (build " + std::to_string(TDVersion::build) + ")";
}

// Accepts "+5" and "-5", but not an empty text, a lone sign, "1.5" or " 5". The digit check comes
// first because from_chars would otherwise stop quietly at the first other character.
std::optional<int64_t> parseStrictInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value is representable.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t maxPositive = uint64_t(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return int64_t(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  // The negative range reaches one further than the positive one. For "-9223372036854775808" the
  // magnitude is maxPositive + 1, which does not fit int64_t and so cannot be converted and then
  // negated; it is mapped to the minimum directly.
  return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

// The limits are divided before anything is multiplied, since signed overflow is undefined. 20
// gives 20,000,000, the largest accepted value is 9223372036854, and one more gives nothing.
std::optional<int64_t> maxBitrateBps(const Options& options) {
  constexpr int64_t perMbps = 1'000'000;
  if (options.bitrateMbps > std::numeric_limits<int64_t>::max() / perMbps) return std::nullopt;
  if (options.bitrateMbps < std::numeric_limits<int64_t>::min() / perMbps) return std::nullopt;
  return options.bitrateMbps * perMbps;
}

namespace {

// The numeric options: where each goes and the values that make sense. A value that is not a whole
// number, or lies outside the range, is a mistake on the command line and stops start-up.
struct NumberOption {
  std::string_view name;
  int64_t Options::*field;
  int64_t min, max;
};

// Both bounds are inclusive: --fps 120 passes and --fps 121 stops start-up. --port is absent
// because setValue() checks it separately and its field is a uint16_t.
const NumberOption kNumberOptions[] = {
    {"--display", &Options::display, 0, 63},
    {"--max-width", &Options::maxWidth, 64, 16384},
    {"--fps", &Options::fps, 1, 120},
    {"--bitrate", &Options::bitrateMbps, 1, 10000},
    {"--max-viewers", &Options::maxViewers, 1, 64},
};

// A name listed here takes a value in either form. It also needs a branch in setValue() or a row
// in kNumberOptions, or its value would be dropped without a message.
const std::string_view kValueOptions[] = {"--port",    "--listen",    "--allow", "--allow-view",
                                          "--display", "--max-width", "--fps",   "--bitrate", "--max-viewers"};
// Used only to tell "--https=1", which gets "takes no value", from an unknown option. What a flag
// does is decided in readOptions(), so a new flag belongs in both places.
const std::string_view kFlags[] = {"--test-pattern", "--no-auth", "--no-local", "--web-client", "--https", "--version",
                                   "--share-clipboard-with-viewers"};

bool isValueOption(std::string_view name) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), name) != std::end(kValueOptions);
}

// Stores one value option's value, or gives the failure message.
std::optional<std::string> setValue(Options& o, const std::string& name, const std::string& value) {
  // Parsed up front for every option, though the text options ignore it; a login that is not a
  // number is no error.
  auto number = parseStrictInteger(value);
  if (name == "--port") {
    if (!number || *number < 0 || *number > 65535) return "bad --port";
    o.port = uint16_t(*number);
  } else if (name == "--listen") {
    o.listen = value;
  } else if (name == "--allow") {
    o.allow.push_back(value);
  } else if (name == "--allow-view") {
    o.allowView.push_back(value);
  } else {
    for (const auto& option : kNumberOptions) {
      if (option.name != name) continue;
      if (!number) return "bad " + name + ": \"" + value + "\" is not a whole number";
      if (*number < option.min || *number > option.max)
        return "bad " + name + ": " + value + " is outside " + std::to_string(option.min) + " to " +
               std::to_string(option.max);
      o.*option.field = *number;
    }
  }
  return std::nullopt;
}

}  // namespace

OptionsOutcome readOptions(const std::vector<std::string>& args) {
  OptionsOutcome out;
  Options& o = out.options;
  // Returns a copy of the outcome, which still holds the options stored before the failure.
  auto failWith = [&](std::string message) {
    out.kind = OptionsOutcome::Kind::failure;
    out.failure = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--name=value" is the same as "--name value" for every value option.
    size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    // The split is at the first "=", so "--allow=a=b" stores "a=b". A name that is neither a value
    // option nor a flag falls through and is reported as unknown with its full text.
    if (equals != std::string::npos) {
      std::string name = arg.substr(0, equals);
      if (isValueOption(name)) {
        if (auto failure = setValue(o, name, arg.substr(equals + 1))) return failWith(*failure);
        continue;
      }
      if (std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags))
        return failWith(name + " takes no value");
    }
    if (isValueOption(arg)) {
      if (i + 1 >= args.size()) return failWith(arg + " needs a value");
      // The increment consumes the value, so the loop does not read it as an option. It is taken
      // as it stands, even when it starts with dashes.
      if (auto failure = setValue(o, arg, args[++i])) return failWith(*failure);
    } else if (arg == "--test-pattern") {
      o.testPattern = true;
    } else if (arg == "--no-auth") {
      o.noAuth = true;
    } else if (arg == "--no-local") {
      o.noLocal = true;
    } else if (arg == "--web-client") {
      o.webClient = true;
    } else if (arg == "--https") {
      o.https = true;
    } else if (arg == "--share-clipboard-with-viewers") {
      o.shareClipboardWithViewers = true;
    } else if (arg == "-h" || arg == "--help") {
      // Arguments after this one are not looked at: "--help --bogus" prints the usage, while
      // "--bogus --help" fails.
      out.kind = OptionsOutcome::Kind::help;
      return out;
    } else if (arg == "--version") {
      out.kind = OptionsOutcome::Kind::version;
      return out;
    } else {
      return failWith("unknown option " + arg + "\n\n" + usage);
    }
  }
  return out;
}

Options parseOptions(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  // An argument vector may be empty, without even a program path; the check keeps begin() + 1
  // within range.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  OptionsOutcome outcome = readOptions(args);
  switch (outcome.kind) {
    case OptionsOutcome::Kind::run:
      return outcome.options;
    case OptionsOutcome::Kind::failure:
      fail(outcome.failure);
    case OptionsOutcome::Kind::help:
    case OptionsOutcome::Kind::version: {
      std::string text = outcome.kind == OptionsOutcome::Kind::help ? usage : versionLine();
      text += '\n';
      const char* p = text.data();
      size_t left = text.size();
      // write() may take only part of the text, so the loop goes on from where it stopped and
      // retries after a signal. Any other error ends the output, and the exit status is still 0.
      // Writing directly leaves nothing in stdio buffers, which _Exit() need not flush.
      while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
      }
      std::_Exit(0);
    }
  }
  std::_Exit(2);  // unreachable
}

}  // namespace td
