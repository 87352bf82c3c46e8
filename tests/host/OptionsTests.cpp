// The command-line parser: one row per rule of the option walk.
#include <gtest/gtest.h>

#include <functional>

#include "Options.h"

using td::Options;
using td::OptionsOutcome;
using Kind = OptionsOutcome::Kind;

namespace {

// Drives the option parser from a table and then checks its helpers one by one. Each row gives the
// words typed, the kind of outcome and either the change it makes to a default Options or the
// exact failure text; the walk test runs the parser on each row and compares. The later tests
// cover the usage text, the entry point that takes the program path, integer reading and the
// bitrate conversion. A new option needs rows here and a field that takes part in the equality of
// Options, or a wrong value goes unnoticed.
struct Row {
  const char* name;
  std::vector<std::string> args;  // without the program path
  Kind kind;
  // Null means that the options stay at their defaults. It is not looked at in failure rows.
  std::function<void(Options&)> expect;  // applied to the defaults: the options expected (run/help)
  // The empty default lets run, help and version rows leave this out; a failure row has to spell
  // out its message in full, since it is compared whole.
  std::string failure = {};              // the fail() message expected (failure)
};

// Builds the expected options from a fresh default object, so that a row states just what differs
// and no row affects another. The null check matters because calling an empty std::function
// throws.
Options with(const std::function<void(Options&)>& f) {
  Options o;
  if (f) f(o);
  return o;
}

// The message repeats the word as typed, with any "=value" part, and then the whole usage text. It
// has no final newline. The string_view is turned into a string so that it can be joined with +.
std::string unknown(const std::string& arg) { return "unknown option " + arg + "\n\n" + std::string(td::usage); }

// The order of words within a row is part of what it tests. The walk ends at the first help,
// version or bad word, so "--help --bogus" is help while "--bogus --help" is a failure. A repeated
// single-value option keeps its last value, and a repeated list option appends. An option that
// needs a value takes the next word whatever it looks like, even "--no-auth". A bad port gives a
// bare "bad --port", whereas the other numbers say whether the text was unreadable or out of
// range.
std::vector<Row> rows() {
  return {
      {"no arguments: defaults", {}, Kind::run, nullptr},
      {"every option",
       {"--port", "7500", "--listen", "100.64.1.2", "--allow", "ann@example.com", "--display", "2", "--max-width",
        "1920", "--fps", "30", "--bitrate", "8", "--test-pattern", "--no-auth", "--no-local", "--web-client"},
       Kind::run,
       [](Options& o) {
         o.port = 7500;
         o.listen = "100.64.1.2";
         o.allow = {"ann@example.com"};
         o.display = 2;
         o.maxWidth = 1920;
         o.fps = 30;
         o.bitrateMbps = 8;
         o.testPattern = o.noAuth = o.noLocal = o.webClient = true;
       }},
      {"allow-view is repeatable, in order, apart from allow",
       {"--allow-view", "b@example.com", "--allow", "a@example.com", "--allow-view", "c@example.com"},
       Kind::run,
       [](Options& o) {
         // The two kinds are interleaved in the arguments, b, a, c, so this shows that each list
         // keeps its own order and takes nothing from the other.
         o.allow = {"a@example.com"};
         o.allowView = {"b@example.com", "c@example.com"};
       }},
      {"https flag", {"--https", "--https"}, Kind::run, [](Options& o) { o.https = true; }},
      {"allow-view needs a value", {"--allow-view"}, Kind::failure, nullptr, "--allow-view needs a value"},
      // Numbers are read strictly and must make sense: a typo or an absurd value stops start-up
      // with the option's name instead of running with a default the user did not ask for.
      {"fps 1 and 120 are the ends", {"--fps", "1", "--fps", "120"}, Kind::run, [](Options& o) { o.fps = 120; }},
      {"fps 0", {"--fps", "0"}, Kind::failure, nullptr, "bad --fps: 0 is outside 1 to 120"},
      {"fps 500", {"--fps", "500"}, Kind::failure, nullptr, "bad --fps: 500 is outside 1 to 120"},
      {"fps -3", {"--fps", "-3"}, Kind::failure, nullptr, "bad --fps: -3 is outside 1 to 120"},
      {"fps non-numeric", {"--fps", "30", "--fps", "fast"}, Kind::failure, nullptr,
       "bad --fps: \"fast\" is not a whole number"},
      {"fps beyond int64", {"--fps", "99999999999999999999"}, Kind::failure, nullptr,
       "bad --fps: \"99999999999999999999\" is not a whole number"},
      {"max-viewers 40", {"--max-viewers=40"}, Kind::run, [](Options& o) { o.maxViewers = 40; }},
      {"max-viewers 0", {"--max-viewers", "0"}, Kind::failure, nullptr, "bad --max-viewers: 0 is outside 1 to 64"},
      {"bitrate 1000 stays", {"--bitrate", "1000"}, Kind::run, [](Options& o) { o.bitrateMbps = 1000; }},
      {"bitrate 0", {"--bitrate", "0"}, Kind::failure, nullptr, "bad --bitrate: 0 is outside 1 to 10000"},
      {"bitrate non-numeric", {"--bitrate", "abc"}, Kind::failure, nullptr,
       "bad --bitrate: \"abc\" is not a whole number"},
      {"bitrate huge", {"--bitrate", "9223372036854775807"}, Kind::failure, nullptr,
       "bad --bitrate: 9223372036854775807 is outside 1 to 10000"},
      {"max-width 64 and 16384 are the ends", {"--max-width", "64", "--max-width", "16384"}, Kind::run,
       [](Options& o) { o.maxWidth = 16384; }},
      {"max-width -5", {"--max-width", "-5"}, Kind::failure, nullptr, "bad --max-width: -5 is outside 64 to 16384"},
      {"max-width 16385", {"--max-width", "16385"}, Kind::failure, nullptr,
       "bad --max-width: 16385 is outside 64 to 16384"},
      {"max-width non-numeric", {"--max-width", "wide"}, Kind::failure, nullptr,
       "bad --max-width: \"wide\" is not a whole number"},
      {"display 63", {"--display", "63"}, Kind::run, [](Options& o) { o.display = 63; }},
      {"display -1", {"--display", "-1"}, Kind::failure, nullptr, "bad --display: -1 is outside 0 to 63"},
      {"display non-numeric", {"--display", "main"}, Kind::failure, nullptr,
       "bad --display: \"main\" is not a whole number"},
      {"display with plus sign", {"--display", "+3"}, Kind::run, [](Options& o) { o.display = 3; }},
      {"display with space", {"--display", " 3"}, Kind::failure, nullptr,
       "bad --display: \" 3\" is not a whole number"},
      {"display with trailing space", {"--display", "3 "}, Kind::failure, nullptr,
       "bad --display: \"3 \" is not a whole number"},
      {"display int64 min", {"--display", "-9223372036854775808"}, Kind::failure, nullptr,
       "bad --display: -9223372036854775808 is outside 0 to 63"},
      {"port 0", {"--port", "0"}, Kind::run, [](Options& o) { o.port = 0; }},
      {"port 65535", {"--port", "65535"}, Kind::run, [](Options& o) { o.port = 65535; }},
      {"port last wins", {"--port", "1", "--port", "2"}, Kind::run, [](Options& o) { o.port = 2; }},
      {"port 65536", {"--port", "65536"}, Kind::failure, nullptr, "bad --port"},
      {"port -1", {"--port", "-1"}, Kind::failure, nullptr, "bad --port"},
      {"port trailing letters", {"--port", "80x"}, Kind::failure, nullptr, "bad --port"},
      {"port empty", {"--port", ""}, Kind::failure, nullptr, "bad --port"},
      {"port sign only", {"--port", "+"}, Kind::failure, nullptr, "bad --port"},
      {"port hex", {"--port", "0x50"}, Kind::failure, nullptr, "bad --port"},
      {"two allows keep order", {"--allow", "a", "--allow", "b"}, Kind::run,
       [](Options& o) { o.allow = {"a", "b"}; }},
      {"two listens keep the second", {"--listen", "100.64.0.1", "--listen", "100.64.0.2"}, Kind::run,
       [](Options& o) { o.listen = "100.64.0.2"; }},
      {"listen takes --no-auth as its value", {"--listen", "--no-auth"}, Kind::run,
       [](Options& o) { o.listen = "--no-auth"; }},
      {"flags repeated", {"--no-local", "--no-local"}, Kind::run, [](Options& o) { o.noLocal = true; }},
      {"clipboard for view-only viewers", {"--share-clipboard-with-viewers"}, Kind::run,
       [](Options& o) { o.shareClipboardWithViewers = true; }},
      {"clipboard flag takes no value", {"--share-clipboard-with-viewers=yes"}, Kind::failure, nullptr,
       "--share-clipboard-with-viewers takes no value"},
      {"port without value", {"--port"}, Kind::failure, nullptr, "--port needs a value"},
      {"fps without value", {"--fps"}, Kind::failure, nullptr, "--fps needs a value"},
      {"allow without value after others", {"--no-auth", "--allow"}, Kind::failure, nullptr,
       "--allow needs a value"},
      {"help", {"--help"}, Kind::help, nullptr},
      {"-h", {"-h"}, Kind::help, nullptr},
      {"help then unknown", {"--help", "--bogus"}, Kind::help, nullptr},
      {"help then bad port", {"-h", "--port", "x"}, Kind::help, nullptr},
      {"options before help are read", {"--port", "9", "--help"}, Kind::help, [](Options& o) { o.port = 9; }},
      {"unknown then help", {"--bogus", "--help"}, Kind::failure, nullptr, unknown("--bogus")},
      // "--name=value" for every value option.
      {"joined with equals",
       {"--port=7401", "--listen=100.64.0.9", "--allow=a=b", "--display=1", "--max-width=1280", "--fps=30",
        "--bitrate=5"},
       Kind::run,
       [](Options& o) {
         o.port = 7401;
         o.listen = "100.64.0.9";
         // Only the first equals sign separates name from value: "--allow=a=b" is the option
         // --allow with the value "a=b".
         o.allow = {"a=b"};
         o.display = 1;
         o.maxWidth = 1280;
         o.fps = 30;
         o.bitrateMbps = 5;
       }},
      {"joined with equals, empty value", {"--listen="}, Kind::run, [](Options& o) { o.listen = ""; }},
      {"joined bad port", {"--port=x"}, Kind::failure, nullptr, "bad --port"},
      {"joined empty number", {"--fps="}, Kind::failure, nullptr, "bad --fps: \"\" is not a whole number"},
      {"flag with a value", {"--test-pattern=1"}, Kind::failure, nullptr, "--test-pattern takes no value"},
      {"unknown joined", {"--colour=blue"}, Kind::failure, nullptr, unknown("--colour=blue")},
      {"equals without a name", {"--=5"}, Kind::failure, nullptr, unknown("--=5")},
      {"version", {"--version"}, Kind::version, nullptr},
      {"version then unknown", {"--version", "--bogus"}, Kind::version, nullptr},
      {"unknown then version", {"--bogus", "--version"}, Kind::failure, nullptr, unknown("--bogus")},
      {"case-sensitive", {"--Port", "1"}, Kind::failure, nullptr, unknown("--Port")},
      {"no abbreviation", {"--test"}, Kind::failure, nullptr, unknown("--test")},
      {"single dash help only", {"-help"}, Kind::failure, nullptr, unknown("-help")},
      {"bare value", {"7400"}, Kind::failure, nullptr, unknown("7400")},
  };
}

}  // namespace

TEST(Options, WalkTable) {
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.name);
    // The rows hold no program path because readOptions expects the words after it; parseOptions
    // is the one that drops the first word.
    OptionsOutcome got = td::readOptions(r.args);
    EXPECT_EQ(got.kind, r.kind);
    // Options are not compared after a failure. In the row "--fps 30 --fps fast" the 30 is read
    // before the walk fails, and the row makes no claim about it.
    if (r.kind == Kind::failure) {
      EXPECT_EQ(got.failure, r.failure);
    } else {
      // Help and version rows come here too. Options read before the help word must be kept, as
      // with "--port 9 --help", while the version rows expect plain defaults.
      EXPECT_EQ(got.options, with(r.expect));
    }
  }
}

// Matches fragments of the usage text, including their column spacing and line breaks, so
// realigning or rewording those lines fails here. A leading "\n" ties a fragment to the start of a
// line.
TEST(Options, UsageSpeaksOfThisComputer) {
  std::string_view u = td::usage;
  EXPECT_NE(u.find("\n  --https           serve the tailnet address over HTTPS with the certificate that\n"),
            std::string_view::npos);
  EXPECT_NE(u.find("\n  --allow-view LOGIN  Tailscale login allowed to watch without control (repeatable)\n"),
            std::string_view::npos);
  // Whoever prints the text adds the last newline; one here would give a blank line at the end of
  // the help output.
  EXPECT_NE(u.back(), '\n');
  EXPECT_TRUE(u.starts_with("tdhost: Tarn Desktop host agent\n\nUSAGE: tdhost [options]\n\n  --port N  "));
  EXPECT_NE(u.find("(default: this computer's Tailscale IPv4)\n"), std::string_view::npos);
  EXPECT_NE(u.find("don't also serve http://localhost:PORT on this computer\n"), std::string_view::npos);
  EXPECT_NE(u.find("\n  --version  "), std::string_view::npos);
  EXPECT_EQ(u.find("Mac"), std::string_view::npos);
}

TEST(Options, ParseOptionsSkipsProgramPath) {
  // This entry point returns the options themselves, not an outcome with a kind, so it is used
  // here only with words that parse.
  Options o = td::parseOptions({"/usr/bin/tdhost", "--port", "7401"});
  EXPECT_EQ(o.port, 7401);
  EXPECT_EQ(td::parseOptions({"tdhost"}), Options{});
  // A list without even a program path must give the defaults, so the first word cannot be dropped
  // unconditionally.
  EXPECT_EQ(td::parseOptions({}), Options{});
}

// One optional sign and then ASCII digits only, with leading zeros allowed. A value beyond int64
// is refused, not clamped: 9223372036854775807 is read, and one more gives nothing. The wide digit
// "１" is refused because it is a multi-byte character, not the ASCII digit.
TEST(Options, StrictIntegers) {
  struct {
    const char* text;
    // Empty means refused. Comparing optionals keeps that apart from a number that was read as 0.
    std::optional<int64_t> want;
  } cases[] = {{"0", 0},     {"-0", 0},      {"+17", 17},   {"007", 7},        {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}},  {"-9223372036854775809", {}},        {"", {}},
               {"-", {}},    {"+-1", {}},    {"--1", {}},   {"1.0", {}},       {"1e3", {}},
               {"１", {}},   {"12a", {}},    {"\t1", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(td::parseStrictInteger(c.text), c.want);
  }
}

// Sets the field directly, because the command line refuses anything above 10000 and could not
// reach the overflow cases. The result is the megabits times 1,000,000, or nothing when that does
// not fit in int64.
TEST(Options, BitrateInBitsPerSecond) {
  Options o;
  o.bitrateMbps = 25;
  EXPECT_EQ(td::maxBitrateBps(o), 25'000'000);
  // The product ends in 854,000,000 where the int64 limit ends in 854,775,807, so it fits; one
  // megabit more ends in 855,000,000 and is 224,193 too large.
  o.bitrateMbps = 9'223'372'036'854;  // largest that fits
  EXPECT_EQ(td::maxBitrateBps(o), 9'223'372'036'854'000'000);
  o.bitrateMbps = 9'223'372'036'855;
  EXPECT_EQ(td::maxBitrateBps(o), std::nullopt);
  // Far past the limit the low 64 bits of the product would read as -1,000,000, so the overflow
  // has to be found without relying on a wrapped result.
  o.bitrateMbps = INT64_MAX;
  EXPECT_EQ(td::maxBitrateBps(o), std::nullopt);
}
