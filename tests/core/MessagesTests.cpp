// Wire message codecs: decode tables, encode shape checks, round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "TDCore/Messages.h"

using nlohmann::json;
using td::ClipboardMessage;
using td::CursorShape;
using td::InputEvent;
using td::SignalMessage;
namespace JSON = td::JSON;

namespace {
// JSON has no notation for infinity or NaN, so these two stand for the doubles that cannot be put
// on the wire.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the type alone. Whatever a case does not assign afterwards stays empty, and is therefore
// expected to be absent after decoding.
SignalMessage sig(std::string type) {
  SignalMessage m;
  m.type = std::move(type);
  return m;
}
InputEvent in(std::string t) {
  InputEvent e;
  e.t = std::move(t);
  return e;
}
}  // namespace

// ---- SignalMessage decoding ----

struct SignalCase {
  // Shown by SCOPED_TRACE when the case fails, as the comparison alone would not tell which row it
  // was.
  const char* name;
  const char* text;
  // Empty when the text must be refused as a whole. One member of the wrong type is enough for
  // that, even if the type member itself is good.
  std::optional<SignalMessage> want;
};

// Builds the expected messages first, some as copies of others, so the order of the assignments
// matters: ice takes its candidate from iceNullIndex before adding the mid and index, and viewOnly
// is welcome plus a role.
static std::vector<SignalCase> signalCases() {
  auto answer = sig("answer");
  auto answerSdp = sig("answer");
  answerSdp.sdp = "v=0\r\n";
  // Has neither mid nor index, although its JSON text carries both keys with null: a null optional
  // member must decode just like a missing one.
  auto iceNullIndex = sig("ice");
  iceNullIndex.candidate = "candidate:1 1 UDP 1 100.100.0.2 5000 typ host";
  auto ice = iceNullIndex;
  ice.sdpMid = "0";
  ice.sdpMLineIndex = 3;
  auto iceMax = sig("ice");
  // The limits of int32 are the last values accepted. The table also holds the neighbours
  // 2147483648 and -2147483649, which must be refused and not wrapped or clamped.
  iceMax.sdpMLineIndex = std::numeric_limits<int32_t>::max();
  auto iceMin = sig("ice");
  iceMin.sdpMLineIndex = std::numeric_limits<int32_t>::min();
  auto path = sig("path");
  // An explicit false, which must stay distinct from a message that has no direct member.
  path.direct = false;
  path.via = "relay \"fra\"";
  auto welcome = sig("welcome");
  welcome.host = "studio";
  welcome.user = "Ann Example";
  auto viewOnly = welcome;
  viewOnly.role = "view";
  auto viewers = sig("viewers");
  viewers.viewers = std::vector<std::string>{"bob@example.com", "ann@example.com"};
  auto nobody = sig("viewers");
  // An empty list that is present. It must not decode to the same message as one without viewers.
  nobody.viewers = std::vector<std::string>{};
  auto unicode = sig("stats");
  unicode.message = "caf\xC3\xA9 \xE2\x9C\x93";
  return {
      {"type only", R"({"type":"bye"})", sig("bye")},
      {"answer without sdp", R"({"type":"answer"})", answer},
      {"answer with sdp", R"({"type":"answer","sdp":"v=0\r\n"})", answerSdp},
      {"keys in any order", R"({"sdpMLineIndex":3,"candidate":"candidate:1 1 UDP 1 100.100.0.2 5000 typ host","sdpMid":"0","type":"ice"})", ice},
      {"null index is absent", R"({"type":"ice","candidate":"candidate:1 1 UDP 1 100.100.0.2 5000 typ host","sdpMLineIndex":null,"sdpMid":null})", iceNullIndex},
      {"index int32 max", R"({"type":"ice","sdpMLineIndex":2147483647})", iceMax},
      {"index int32 min", R"({"type":"ice","sdpMLineIndex":-2147483648})", iceMin},
      {"boolean and text", R"({"type":"path","direct":false,"via":"relay \"fra\""})", path},
      {"unknown keys ignored", R"({"type":"welcome","host":"studio","user":"Ann Example","extra":{"a":[1,2]},"n":null})", welcome},
      {"welcome with a role", R"({"type":"welcome","host":"studio","user":"Ann Example","role":"view"})", viewOnly},
      {"viewers in order", R"({"type":"viewers","viewers":["bob@example.com","ann@example.com"]})", viewers},
      {"no other viewers", R"({"type":"viewers","viewers":[]})", nobody},
      {"viewers not a list", R"({"type":"viewers","viewers":"bob@example.com"})", std::nullopt},
      {"viewers with a number", R"({"type":"viewers","viewers":["bob@example.com",3]})", std::nullopt},
      {"role not text", R"({"type":"welcome","role":1})", std::nullopt},
      {"unicode escapes", R"({"type":"stats","message":"caf\u00e9 \u2713"})", unicode},
      {"surrounding whitespace", " \n{ \"type\" : \"bye\" }\t", sig("bye")},
      {"sdp without type", R"({"sdp":"v=0"})", std::nullopt},
      {"type null", R"({"type":null})", std::nullopt},
      {"type not text", R"({"type":7})", std::nullopt},
      {"sdp not text", R"({"type":"answer","sdp":1})", std::nullopt},
      {"direct not boolean", R"({"type":"path","direct":"true"})", std::nullopt},
      {"direct as integer", R"({"type":"path","direct":1})", std::nullopt},
      {"index with fraction", R"({"type":"ice","sdpMLineIndex":1.5})", std::nullopt},
      {"index written as float", R"({"type":"ice","sdpMLineIndex":1.0})", std::nullopt},
      {"index above int32", R"({"type":"ice","sdpMLineIndex":2147483648})", std::nullopt},
      {"index below int32", R"({"type":"ice","sdpMLineIndex":-2147483649})", std::nullopt},
      {"index as text", R"({"type":"ice","sdpMLineIndex":"0"})", std::nullopt},
      {"array not object", R"([{"type":"bye"}])", std::nullopt},
      {"bare string", R"("bye")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"truncated", R"({"type":"bye")", std::nullopt},
      {"trailing garbage", R"({"type":"bye"} x)", std::nullopt},
      {"two objects", R"({"type":"bye"}{"type":"bye"})", std::nullopt},
      {"invalid utf-8", "{\"type\":\"\xff\"}", std::nullopt},
      {"not json", "hello", std::nullopt},
  };
}

TEST(Messages, SignalDecodeTable) {
  for (const auto& c : signalCases()) {
    SCOPED_TRACE(c.name);
    // Compares the optionals themselves, so a row that expects a refusal passes only if the
    // decoder returns nothing, and a refused good message fails without being dereferenced.
    EXPECT_EQ(JSON::decodeSignal(c.text), c.want);
  }
}

// ---- InputEvent decoding ----

struct InputCase {
  const char* name;
  const char* text;
  std::optional<InputEvent> want;
};

// The expected events for the input table. Whole numbers are welcome where a double is wanted (x
// written as 1), but not the reverse: b written as 1.5 is refused.
static std::vector<InputCase> inputCases() {
  auto mm = in("mm");
  mm.x = 1.0;
  mm.y = 0.0;
  auto md = in("md");
  md.x = 0.5;
  md.y = 0.25;
  // Button zero is a value and not an absence, so b has to be set here.
  md.b = 0;
  auto bigB = in("md");
  // A detour through double would show here: 9223372036854775807 has no exact double and would
  // round up to 2^63, which no longer fits. The table refuses that next number,
  // 9223372036854775808.
  bigB.b = std::numeric_limits<int64_t>::max();
  auto negB = in("md");
  negB.b = std::numeric_limits<int64_t>::min();
  auto wh = in("wh");
  wh.dx = -3.5;
  wh.dy = 120;
  auto kd = in("kd");
  kd.code = "ShiftLeft";
  auto exp = in("mm");
  exp.x = 0.25;
  // The text spells this 1E-3 and x as 2.5e-1. Exact comparison still works, because equal decimal
  // values convert to the same double.
  exp.y = 1e-3;
  return {
      {"integers for doubles", R"({"t":"mm","x":1,"y":0})", mm},
      {"left press", R"({"t":"md","x":0.5,"y":0.25,"b":0})", md},
      {"extra key ignored", R"({"t":"md","x":0.5,"y":0.25,"b":0,"ts":123.4})", md},
      {"exponent doubles", R"({"t":"mm","x":2.5e-1,"y":1E-3})", exp},
      {"b int64 max", R"({"t":"md","b":9223372036854775807})", bigB},
      {"b int64 min", R"({"t":"md","b":-9223372036854775808})", negB},
      {"wheel", R"({"t":"wh","dx":-3.5,"dy":120})", wh},
      {"key", R"({"t":"kd","code":"ShiftLeft"})", kd},
      {"nulls are absent", R"({"t":"kd","code":"ShiftLeft","x":null,"b":null})", kd},
      {"kind only", R"({"t":"zz"})", in("zz")},
      {"b with fraction", R"({"t":"md","b":1.5})", std::nullopt},
      {"b above int64", R"({"t":"md","b":9223372036854775808})", std::nullopt},
      {"b as boolean", R"({"t":"md","b":true})", std::nullopt},
      {"x as text", R"({"t":"mm","x":"0.5","y":0.5})", std::nullopt},
      {"x as boolean", R"({"t":"mm","x":true})", std::nullopt},
      {"x beyond double", R"({"t":"mm","x":1e999,"y":0})", std::nullopt},
      {"code not text", R"({"t":"kd","code":65})", std::nullopt},
      {"repeat not a boolean", R"({"t":"kd","code":"KeyA","key":"a","repeat":1})", std::nullopt},
      {"t missing", R"({"x":0.5,"y":0.5})", std::nullopt},
      {"t not text", R"({"t":["mm"]})", std::nullopt},
      {"malformed", R"({"t":"mm",})", std::nullopt},
      {"NaN literal", R"({"t":"mm","x":NaN})", std::nullopt},
  };
}

TEST(Messages, InputDecodeTable) {
  for (const auto& c : inputCases()) {
    SCOPED_TRACE(c.name);
    // As with signals, an empty want means that the whole event is refused, for instance for
    // 1e999, which overflows a double, or for a t that is missing.
    EXPECT_EQ(JSON::decodeInput(c.text), c.want);
  }
}

// ---- CursorShape decoding ----

TEST(Messages, CursorDecodeTable) {
  // Mixes whole and fractional numbers on purpose: all the measures are doubles, and the text may
  // write 17 as well as 23.5.
  CursorShape arrow{.png = "iVBORw0KGgo=", .w = 17, .h = 23.5, .hx = 4, .hy = 4.5, .sw = 1512};
  struct Case {
    const char* name;
    const char* text;
    std::optional<CursorShape> want;
  } cases[] = {
      {"all fields", R"({"png":"iVBORw0KGgo=","w":17,"h":23.5,"hx":4,"hy":4.5,"sw":1512})", arrow},
      {"extra key", R"({"sw":1512,"hy":4.5,"hx":4,"h":23.5,"w":17,"png":"iVBORw0KGgo=","k":1})", arrow},
      {"sw missing", R"({"png":"iVBORw0KGgo=","w":17,"h":23.5,"hx":4,"hy":4.5})", std::nullopt},
      {"sw null", R"({"png":"iVBORw0KGgo=","w":17,"h":23.5,"hx":4,"hy":4.5,"sw":null})", std::nullopt},
      {"png missing", R"({"w":17,"h":23.5,"hx":4,"hy":4.5,"sw":1512})", std::nullopt},
      {"w as text", R"({"png":"iVBORw0KGgo=","w":"17","h":23.5,"hx":4,"hy":4.5,"sw":1512})", std::nullopt},
      {"png as number", R"({"png":1,"w":17,"h":23.5,"hx":4,"hy":4.5,"sw":1512})", std::nullopt},
  };
  // Unlike the optional members of the other messages, a missing or null sw refuses the shape, and
  // so does a missing png.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON::decodeCursor(c.text), c.want);
  }
}

// ---- Encoding ----

TEST(Messages, EncodeWritesPresentFieldsOnlyWithTheirJsonTypes) {
  // Compares an optional string with a literal, so a refusal to encode fails here as well. Absent
  // members must leave no key behind, not even one with null.
  EXPECT_EQ(JSON::encode(sig("bye")), R"({"type":"bye"})");

  auto welcome = sig("welcome");
  welcome.host = "studio";
  welcome.user = "Ann";
  // Both sides are compared as parsed JSON, which leaves the order of the keys out of the check.
  EXPECT_EQ(json::parse(*JSON::encode(welcome)), (json{{"type", "welcome"}, {"host", "studio"}, {"user", "Ann"}}));

  auto ice = sig("ice");
  ice.candidate = "candidate:1 1 UDP 1 100.100.0.1 5000 typ host";
  ice.sdpMid = "0";
  // Zero must still be written, or the first media line would look like a missing index. With
  // type, candidate and sdpMid that makes the four keys counted below.
  ice.sdpMLineIndex = 0;
  json j = json::parse(*JSON::encode(ice));
  EXPECT_EQ(j.size(), 4u);
  // A value written as 0.0 would fail here, and it would be useless to the receiver too:
  // decodeSignal refuses an index in float form.
  EXPECT_TRUE(j["sdpMLineIndex"].is_number_integer());

  auto path = sig("path");
  path.direct = true;
  j = json::parse(*JSON::encode(path));
  // The decoder refuses 1 in place of true, so the JSON type matters as much as the value.
  EXPECT_TRUE(j["direct"].is_boolean());
  EXPECT_FALSE(j.contains("via"));

  auto viewers = sig("viewers");
  viewers.viewers = std::vector<std::string>{"bob@example.com"};
  EXPECT_EQ(JSON::encode(viewers), R"({"type":"viewers","viewers":["bob@example.com"]})");
  viewers.viewers = std::vector<std::string>{};
  // An empty list is written as [] and not dropped, which matches the decode table, where it
  // differs from an absent one.
  EXPECT_EQ(JSON::encode(viewers), R"({"type":"viewers","viewers":[]})");

  auto md = in("md");
  md.x = 0.5;
  md.y = 0.25;
  md.b = 0;
  j = json::parse(*JSON::encode(md));
  // Counts t, x, y and b. The wheel and key members were never set and must not appear.
  EXPECT_EQ(j.size(), 4u);
  EXPECT_TRUE(j["b"].is_number_integer());
  EXPECT_EQ(j["b"].get<int64_t>(), 0);
  EXPECT_EQ(j["x"].get<double>(), 0.5);

  // Compact: no insignificant whitespace.
  EXPECT_EQ(JSON::encode(in("kd"))->find(' '), std::string::npos);
}

// Without the refusal, nlohmann::json would write such a number as null, and the receiver would
// take the member for absent. The encoder therefore gives up the whole message and returns
// nothing.
TEST(Messages, EncodeRefusesNonFiniteDoubles) {
  auto x = in("mm");
  x.x = kNaN;
  // A good value next to the bad one: a single non-finite member is enough to refuse the event.
  x.y = 0.5;
  auto dy = in("wh");
  dy.dy = -kInf;
  auto dx = in("wh");
  dx.dx = kInf;
  EXPECT_EQ(JSON::encode(x), std::nullopt);
  EXPECT_EQ(JSON::encode(dy), std::nullopt);
  EXPECT_EQ(JSON::encode(dx), std::nullopt);

  CursorShape c{.png = "x", .w = 1, .h = 1, .hx = 0, .hy = 0, .sw = 1};
  // Walks the double members through pointers to members, so each is tried alone. A double added
  // to CursorShape has to be added to this list to be covered.
  for (double CursorShape::*f : {&CursorShape::w, &CursorShape::h, &CursorShape::hx, &CursorShape::hy, &CursorShape::sw}) {
    // A fresh copy for each member, so that the bad value of the previous pass cannot cause the
    // refusal.
    CursorShape bad = c;
    bad.*f = kNaN;
    EXPECT_EQ(JSON::encode(bad), std::nullopt);
    bad.*f = kInf;
    EXPECT_EQ(JSON::encode(bad), std::nullopt);
  }
  // The same shape with finite numbers does encode, which shows that the refusals above come from
  // the replaced values. Zero is fine for hx and hy.
  EXPECT_TRUE(JSON::encode(c).has_value());
}

TEST(Messages, RoundTripsEveryField) {
  // The strings hold what JSON has to escape: line breaks, quotes, a backslash and control
  // characters. The negative index and the false flag must survive as well.
  SignalMessage s{.type = "ice",
                  .sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n",
                  .candidate = "candidate:1 1 UDP 2122260223 100.100.0.1 50000 typ host",
                  .sdpMid = "video0",
                  .sdpMLineIndex = -7,
                  .host = "h\u00f6st \"quoted\" \\ /",
                  .user = "\x01\x1f control",
                  .direct = false,
                  .via = "relay",
                  .message = "fps=30 kbps=4000"};
  EXPECT_EQ(JSON::decodeSignal(*JSON::encode(s)), s);

  // 0.1 and 1.0 / 3.0 have no exact binary form, so they come back equal only if the encoder
  // writes enough digits. 1e300 needs an exponent or a very long number.
  InputEvent e{.t = "wh", .x = 0.1, .y = 1.0 / 3.0, .b = -1, .dx = -0.0, .dy = 1e300, .code = "KeyA"};
  EXPECT_EQ(JSON::decodeInput(*JSON::encode(e)), e);

  CursorShape c{.png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
                .w = 17, .h = 23, .hx = 4.25, .hy = 1e-9, .sw = 2560};
  EXPECT_EQ(JSON::decodeCursor(*JSON::encode(c)), c);
  td::CursorPosition at{.t = "pos", .x = 639.5, .y = 0, .w = 1280, .h = 720};
  EXPECT_EQ(JSON::decodeCursorPosition(*JSON::encode(at)), at);
  td::CursorPosition away{.t = "pos", .hidden = true};
  // A hidden position carries no coordinates at all. The exact text can be compared because
  // nlohmann::json keeps object keys sorted, which puts hidden before t.
  EXPECT_EQ(*JSON::encode(away), R"({"hidden":true,"t":"pos"})");
  EXPECT_FALSE(JSON::decodeCursor(*JSON::encode(at)));  // not taken for a shape by older code

  // The code and the key are separate members: KeyQ goes with @ here, so neither may be derived
  // from the other on the way.
  InputEvent typed{.t = "kd", .code = "KeyQ", .key = "@"};
  EXPECT_EQ(JSON::decodeInput(*JSON::encode(typed)), typed);
  InputEvent repeated{.t = "kd", .code = "Quote", .key = "\u00e4", .repeat = true};
  EXPECT_EQ(JSON::decodeInput(*JSON::encode(repeated)), repeated);
  // Characters of two and three UTF-8 bytes and a line break, sent as text without any key code.
  InputEvent committed{.t = "tx", .text = "\u65e5\u672c\u8a9e \u00e9\n"};
  EXPECT_EQ(JSON::decodeInput(*JSON::encode(committed)), committed);

  // The emoji lies beyond U+FFFF and takes four bytes in UTF-8. The \r\n must not be turned into a
  // plain line feed.
  ClipboardMessage piece{.t = "text", .text = "line 1\r\nl\u00efne 2 \U0001F600", .more = true};
  EXPECT_EQ(JSON::decodeClipboard(*JSON::encode(piece)), piece);
  ClipboardMessage refused{.t = "toolarge", .bytes = 5'000'000};
  EXPECT_EQ(JSON::decodeClipboard(*JSON::encode(refused)), refused);
}

// The clipboard channel's messages: required kind, typed optional fields, unknown keys ignored.
TEST(Messages, ClipboardDecodeTable) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ClipboardMessage> want;
  };
  // An empty text with more set is still a valid piece, so it must not be taken for a missing one.
  // A notice may name an image type or leave it out.
  const Case cases[] = {
      {"last piece", R"({"t":"text","text":"abc"})", ClipboardMessage{.t = "text", .text = "abc"}},
      {"piece with more", R"({"more":true,"t":"text","text":""})", ClipboardMessage{.t = "text", .text = "", .more = true}},
      {"notice", R"({"t":"toolarge","bytes":2000000,"x":1})", ClipboardMessage{.t = "toolarge", .bytes = 2000000}},
      {"null more is absent", R"({"t":"text","text":"a","more":null})", ClipboardMessage{.t = "text", .text = "a"}},
      {"image piece", R"({"t":"image","type":"image/png","data":"iVBO","more":true,"paired":true})",
       ClipboardMessage{.t = "image", .more = true, .type = "image/png", .data = "iVBO", .paired = true}},
      {"image notice", R"({"t":"toolarge","type":"image/png","bytes":3})", ClipboardMessage{.t = "toolarge", .bytes = 3, .type = "image/png"}},
      {"data not a string", R"({"t":"image","type":"image/png","data":[1]})", std::nullopt},
      {"no kind", R"({"text":"abc"})", std::nullopt},
      {"text not a string", R"({"t":"text","text":5})", std::nullopt},
      {"more not a boolean", R"({"t":"text","text":"a","more":1})", std::nullopt},
      {"fractional bytes", R"({"t":"toolarge","bytes":1.5})", std::nullopt},
      {"not an object", R"(["text"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON::decodeClipboard(c.text), c.want);
  }
}

TEST(Messages, DecodersNeverThrowOnHostileText) {
  // A parser that called itself for each bracket would run out of stack here. That would end the
  // process instead of throwing.
  std::string deep(100000, '[');
  // Well-formed JSON whose type is 1,048,576 letters long.
  std::string longText = R"({"type":")" + std::string(1 << 20, 'a') + R"("})";
  // The lengths are passed explicitly because a view made from a bare literal stops at the first
  // NUL. The 11 covers the nine characters before the NUL, the NUL and the closing brace. The last
  // text escapes half of a surrogate pair, which is no character by itself.
  for (std::string_view t : {std::string_view(deep), std::string_view("\0", 1), std::string_view("{\"t\":\"mm\"\0}", 11),
                             std::string_view("{\"type\":\"\\ud800\"}")}) {
    // The results are ignored: these calls only require that bad text is reported by the return
    // value and not by an exception.
    EXPECT_NO_THROW(JSON::decodeSignal(t));
    EXPECT_NO_THROW(JSON::decodeInput(t));
    EXPECT_NO_THROW(JSON::decodeCursor(t));
    EXPECT_NO_THROW(JSON::decodeClipboard(t));
  }
  auto big = JSON::decodeSignal(longText);
  // Has to stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(big.has_value());
  // Long text alone is no reason to refuse a signal, and nothing may be cut off.
  EXPECT_EQ(big->type.size(), 1u << 20);
}
