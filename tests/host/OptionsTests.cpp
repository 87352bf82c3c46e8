// The command-line parser: one row per rule of the option walk.
#include <gtest/gtest.h>

#include <functional>

#include "Options.h"

using td::Options;
using td::OptionsOutcome;
using Kind = OptionsOutcome::Kind;

namespace {

struct Row {
  const char* name;
  std::vector<std::string> args;  // without the program path
  Kind kind;
  std::function<void(Options&)> expect;  // applied to the defaults: the options expected (run/help)
  std::string failure = {};              // the fail() message expected (failure)
};

Options with(const std::function<void(Options&)>& f) {
  Options o;
  if (f) f(o);
  return o;
}

std::string unknown(const std::string& arg) { return "unknown option " + arg + "\n\n" + std::string(td::usage); }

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
         o.allow = {"a@example.com"};
         o.allowView = {"b@example.com", "c@example.com"};
       }},
      {"allow-view needs a value", {"--allow-view"}, Kind::failure, nullptr, "--allow-view needs a value"},
      {"fps 0 -> 1", {"--fps", "0"}, Kind::run, [](Options& o) { o.fps = 1; }},
      {"fps 500 -> 120", {"--fps", "500"}, Kind::run, [](Options& o) { o.fps = 120; }},
      {"fps -3 -> 1", {"--fps", "-3"}, Kind::run, [](Options& o) { o.fps = 1; }},
      {"fps 120 stays", {"--fps", "120"}, Kind::run, [](Options& o) { o.fps = 120; }},
      {"fps non-numeric -> 60", {"--fps", "30", "--fps", "fast"}, Kind::run, [](Options& o) { o.fps = 60; }},
      {"fps beyond int64 is unreadable -> 60", {"--fps", "99999999999999999999"}, Kind::run, nullptr},
      {"bitrate 0 -> 1", {"--bitrate", "0"}, Kind::run, [](Options& o) { o.bitrateMbps = 1; }},
      {"bitrate 1000 stays", {"--bitrate", "1000"}, Kind::run, [](Options& o) { o.bitrateMbps = 1000; }},
      {"bitrate non-numeric -> 20", {"--bitrate", "9", "--bitrate", "lots"}, Kind::run, nullptr},
      {"bitrate huge kept (refused at start-up)", {"--bitrate", "9223372036854775807"}, Kind::run,
       [](Options& o) { o.bitrateMbps = INT64_MAX; }},
      {"max-width -5 stored", {"--max-width", "-5"}, Kind::run, [](Options& o) { o.maxWidth = -5; }},
      {"max-width non-numeric -> 2560", {"--max-width", "800", "--max-width", "wide"}, Kind::run, nullptr},
      {"display non-numeric -> 0", {"--display", "1", "--display", "main"}, Kind::run, nullptr},
      {"display with plus sign", {"--display", "+3"}, Kind::run, [](Options& o) { o.display = 3; }},
      {"display with space is unreadable", {"--display", " 3"}, Kind::run, nullptr},
      {"display with trailing space is unreadable", {"--display", "3 "}, Kind::run, nullptr},
      {"display int64 min", {"--display", "-9223372036854775808"}, Kind::run,
       [](Options& o) { o.display = INT64_MIN; }},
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
      {"joined with equals", {"--port=7400"}, Kind::failure, nullptr, unknown("--port=7400")},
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
    OptionsOutcome got = td::readOptions(r.args);
    EXPECT_EQ(got.kind, r.kind);
    if (r.kind == Kind::failure) {
      EXPECT_EQ(got.failure, r.failure);
    } else {
      EXPECT_EQ(got.options, with(r.expect));
    }
  }
}

TEST(Options, UsageLinesWithoutFinalLineFeed) {
  std::string_view u = td::usage;
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 17);
  EXPECT_NE(u.find("\n  --allow-view LOGIN  Tailscale login allowed to watch without control (repeatable)\n"),
            std::string_view::npos);
  EXPECT_NE(u.back(), '\n');
  EXPECT_TRUE(u.starts_with("tdhost: Tarn Desktop host agent\n\nUSAGE: tdhost [options]\n\n  --port N  "));
  EXPECT_TRUE(u.ends_with("\n  --no-auth         skip the Tailscale access check (only allowed with a loopback --listen)"));
}

TEST(Options, ParseOptionsSkipsProgramPath) {
  Options o = td::parseOptions({"/usr/bin/tdhost", "--port", "7401"});
  EXPECT_EQ(o.port, 7401);
  EXPECT_EQ(td::parseOptions({"tdhost"}), Options{});
  EXPECT_EQ(td::parseOptions({}), Options{});
}

TEST(Options, StrictIntegers) {
  struct {
    const char* text;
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

TEST(Options, BitrateInBitsPerSecond) {
  Options o;
  o.bitrateMbps = 25;
  EXPECT_EQ(td::maxBitrateBps(o), 25'000'000);
  o.bitrateMbps = 9'223'372'036'854;  // largest that fits
  EXPECT_EQ(td::maxBitrateBps(o), 9'223'372'036'854'000'000);
  o.bitrateMbps = 9'223'372'036'855;
  EXPECT_EQ(td::maxBitrateBps(o), std::nullopt);
  o.bitrateMbps = INT64_MAX;
  EXPECT_EQ(td::maxBitrateBps(o), std::nullopt);
}
