#include "Options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "TDCore/Log.h"

namespace td {

const std::string_view usage =
    "tdhost: Tarn Desktop host agent\n"
    "\n"
    "USAGE: tdhost [options]\n"
    "\n"
    "  --port N          port for the web client and signaling (default 7400)\n"
    "  --listen IP       address to listen on (default: this Mac's Tailscale IPv4)\n"
    "  --allow LOGIN     extra Tailscale login allowed to connect (repeatable;\n"
    "                    this machine's owner is always allowed)\n"
    "  --allow-view LOGIN  Tailscale login allowed to watch without control (repeatable)\n"
    "  --display N       display index to stream (default 0)\n"
    "  --max-width PX    downscale wider displays to this width (default 2560)\n"
    "  --fps N           maximum frame rate (default 60)\n"
    "  --bitrate MBPS    maximum video bitrate (default 20)\n"
    "  --test-pattern    stream a synthetic test pattern instead of the screen and\n"
    "                    show received input on it (no permissions needed)\n"
    "  --web-client      also serve the browser client (debugging only)\n"
    "  --no-local        don't also serve http://localhost:PORT on this Mac\n"
    "  --no-auth         skip the Tailscale access check (only allowed with a loopback --listen)";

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
  return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

std::optional<int64_t> maxBitrateBps(const Options& options) {
  constexpr int64_t perMbps = 1'000'000;
  if (options.bitrateMbps > std::numeric_limits<int64_t>::max() / perMbps) return std::nullopt;
  if (options.bitrateMbps < std::numeric_limits<int64_t>::min() / perMbps) return std::nullopt;
  return options.bitrateMbps * perMbps;
}

OptionsOutcome readOptions(const std::vector<std::string>& args) {
  OptionsOutcome out;
  Options& o = out.options;
  auto failWith = [&](std::string message) {
    out.kind = OptionsOutcome::Kind::failure;
    out.failure = std::move(message);
    return out;
  };
  static const std::vector<std::string_view> valueOptions = {"--port",      "--listen", "--allow", "--allow-view",
                                                             "--display",   "--max-width", "--fps",   "--bitrate"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end()) {
      if (i + 1 >= args.size()) return failWith(arg + " needs a value");
      const std::string& value = args[++i];
      auto number = parseStrictInteger(value);
      if (arg == "--port") {
        if (!number || *number < 0 || *number > 65535) return failWith("bad --port");
        o.port = uint16_t(*number);
      } else if (arg == "--listen") {
        o.listen = value;
      } else if (arg == "--allow") {
        o.allow.push_back(value);
      } else if (arg == "--allow-view") {
        o.allowView.push_back(value);
      } else if (arg == "--display") {
        o.display = number.value_or(0);
      } else if (arg == "--max-width") {
        o.maxWidth = number.value_or(2560);
      } else if (arg == "--fps") {
        o.fps = number ? std::clamp<int64_t>(*number, 1, 120) : 60;
      } else if (arg == "--bitrate") {
        o.bitrateMbps = number ? std::max<int64_t>(*number, 1) : 20;
      }
    } else if (arg == "--test-pattern") {
      o.testPattern = true;
    } else if (arg == "--no-auth") {
      o.noAuth = true;
    } else if (arg == "--no-local") {
      o.noLocal = true;
    } else if (arg == "--web-client") {
      o.webClient = true;
    } else if (arg == "-h" || arg == "--help") {
      out.kind = OptionsOutcome::Kind::help;
      return out;
    } else {
      return failWith("unknown option " + arg + "\n\n" + std::string(usage));
    }
  }
  return out;
}

Options parseOptions(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  OptionsOutcome outcome = readOptions(args);
  switch (outcome.kind) {
    case OptionsOutcome::Kind::run:
      return outcome.options;
    case OptionsOutcome::Kind::failure:
      fail(outcome.failure);
    case OptionsOutcome::Kind::help: {
      std::string text(usage);
      text += '\n';
      const char* p = text.data();
      size_t left = text.size();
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
