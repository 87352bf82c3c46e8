// Peer sessions and the host controller against in-memory WebRTC objects and real signaling
// connections over socket pairs.
#include <gtest/gtest.h>
#include <algorithm>

#include "PlatformWords.h"
#include "Session/HostController.h"
#include "Session/HeldInput.h"
#include "Session/PeerSession.h"
#include "FakeTailscale.h"
#include "SessionFakes.h"
#include "TDCore/Base64.h"
#include "TDCore/WorkerPool.h"

namespace td {
namespace {

using namespace td::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The search resumes one character after each hit, so overlapping matches would be counted as
// well.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

rtc::RtpCodecCapability codec(std::string name) {
  rtc::RtpCodecCapability c;
  c.name = std::move(name);
  return c;
}

// The objects one session needs.
struct Rig {
  // Call this before makeSession: it makes the calling thread the main queue's thread and creates
  // the track. Rig is no googletest fixture itself, so that a test can build several and call
  // SetUp and TearDown by hand.
  void SetUp() {
    MainQueue::adoptCurrentThread();
    // Listed in an order other than the preferred one, so that a session which skipped the sorting
    // would be noticed.
    factory->capabilities = {codec("VP8"), codec("H264"), codec("VP9"), codec("AV1")};
    track = std::make_shared<FakeTrack>("screen0", std::make_shared<FakeVideoSource>(true));
  }
  // Lets completions that are still queued run while the objects they refer to exist.
  void TearDown() { pumpFor(20ms); }

  // The cap of 20 Mbit/s and the 60 frames per second come back in the sender checks. The end
  // handler counts in this Rig, so the Rig must outlive what the session still reports.
  std::shared_ptr<PeerSession> makeSession(bool tailnetOnly = false, PeerIdentity id = {"ada@example.com", "Ada", "laptop", "100.64.0.7"}) {
    auto s = std::make_shared<PeerSession>(id, wire.connection, factory, track, tailnetOnly, 20'000'000, 60, sink);
    s->onEnd = [this](PeerSession&) { ++ends; };
    return s;
  }
  // Throws if no peer connection was made, so call it after start.
  FakePeerConnection& pc() { return *factory->made.at(0); }
  FakeChannel& channel(const std::string& label) {
    for (auto& c : pc().channels)
      if (c->label_ == label) return *c;
    // An exception names the missing label, where a reference could not say "not found".
    throw std::runtime_error("no channel " + label);
  }

  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<rtc::VideoTrack> track;
  std::shared_ptr<FakeInputSink> sink = std::make_shared<FakeInputSink>();
  Wire wire;
  int ends = 0;
};

// Gives one Rig to each ordinary test by forwarding googletest's two hooks to it.
struct SessionFixture : ::testing::Test, Rig {
  void SetUp() override { Rig::SetUp(); }
  void TearDown() override { Rig::TearDown(); }
};

TEST_F(SessionFixture, StartGreetsBuildsThePeerConnectionAndOffers) {
  auto s = makeSession(false, {"ada@example.com", "", "laptop", "100.64.0.7"});
  s->start("studio");
  // The greeting goes out before anything else; an empty display name falls back to the login.
  auto first = wire.received();
  // Nothing has been pumped yet, so the greeting must have been written during start itself.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].type, "welcome");
  EXPECT_EQ(first[0].host, "studio");
  EXPECT_EQ(first[0].user, "ada@example.com");

  ASSERT_TRUE(pumpUntil([&] { return wire.types().size() >= 2; }));
  EXPECT_EQ(wire.types(), (std::vector<std::string>{"welcome", "offer"}));
  EXPECT_EQ(wire.received()[1].sdp, "v=0 the offer");

  ASSERT_EQ(factory->configurations.size(), 1u);
  EXPECT_TRUE(factory->configurations[0].iceServers.empty());
  // The transceiver and the three channels come before createOffer, so the first offer already
  // describes them and no second negotiation is needed.
  EXPECT_EQ(pc().calls, (std::vector<std::string>{"addTransceiver", "createDataChannel input", "createDataChannel cursor",
                                                  "createDataChannel clipboard", "createOffer", "setLocalDescription"}));
  EXPECT_EQ(pc().init.direction, rtc::TransceiverDirection::SendOnly);
  EXPECT_EQ(pc().init.streamIds, std::vector<std::string>{"screen"});
  EXPECT_EQ(pc().track->trackId(), "screen0");
  std::vector<std::string> order;
  for (auto& c : pc().transceiver->preferences) order.push_back(c.name);
  EXPECT_EQ(order, (std::vector<std::string>{"H264", "AV1", "VP9", "VP8"}));
  for (auto& init : pc().channelInits) EXPECT_TRUE(init.ordered && !init.maxRetransmits && !init.negotiated);
  EXPECT_EQ(pc().local->type, rtc::SdpType::Offer);
  s->end("test over");
}

// Walks through one session's whole signaling life: messages to ignore, candidates, the answer and
// the goodbye. The candidates are delivered before the answer and still have to reach the peer
// connection.
TEST_F(SessionFixture, ViewerMessages) {
  auto s = makeSession();
  s->start("studio");
  ASSERT_TRUE(pumpUntil([&] { return wire.types().size() >= 2; }));

  // Ignored: an answer without sdp, ice without candidate, unknown or host-only types.
  for (auto type : {"answer", "ice", "hello", "welcome", "offer", "path", "stats"}) wire.deliver({.type = type});
  // Nothing signals that a message was ignored, so the queue gets some time before the checks.
  pumpFor(50ms);
  EXPECT_FALSE(pc().remote);
  EXPECT_TRUE(pc().added.empty());
  EXPECT_EQ(ends, 0);

  // A candidate with no index counts as m-line 0 and keeps its mid absent; a refusal changes nothing.
  wire.deliver({.type = "ice", .candidate = "candidate:1 1 udp 1 100.64.0.9 5000 typ host"});
  wire.deliver({.type = "ice", .candidate = "candidate:2 1 udp 1 100.64.0.9 5001 typ host", .sdpMid = "1", .sdpMLineIndex = 1});
  ASSERT_TRUE(pumpUntil([&] { return pc().added.size() == 2; }));
  EXPECT_EQ(pc().added[0].sdpMLineIndex, 0);
  EXPECT_FALSE(pc().added[0].sdpMid);
  EXPECT_EQ(pc().added[1].sdpMid, "1");
  EXPECT_EQ(pc().added[1].sdpMLineIndex, 1);

  // The answer is applied, then the sender is capped and the estimator bounded.
  wire.deliver({.type = "answer", .sdp = "v=0 the answer"});
  // Waits for the estimator bounds, the last of the steps. The checks below read the sender's
  // parameters without pumping any further.
  ASSERT_TRUE(pumpUntil([&] { return pc().bitrate.has_value(); }));
  EXPECT_EQ(pc().remote->type, rtc::SdpType::Answer);
  EXPECT_EQ(pc().remote->sdp, "v=0 the answer");
  auto& params = pc().transceiver->sender_->params;
  ASSERT_EQ(params.encodings.size(), 1u);
  EXPECT_EQ(params.encodings[0].maxBitrateBps, 20'000'000);
  EXPECT_EQ(params.encodings[0].maxFramerate, 60.0);
  EXPECT_EQ(params.degradationPreference, rtc::DegradationPreference::Balanced);
  // These are the estimator bounds for a cap of 20,000,000, in the order in which setBitrate takes
  // them.
  EXPECT_EQ(*pc().bitrate, std::make_tuple(int64_t(150'000), int64_t(15'000'000), int64_t(20'000'000)));
  EXPECT_EQ(ends, 0);

  // Captured from just before the goodbye, so the log holds what the ending itself wrote.
  CaptureStderr();
  wire.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return ends == 1; }));
  auto log = GetCapturedStderr();
  EXPECT_EQ(countOf(log, "session ada@example.com@laptop ended: client left"), 1) << log;
  EXPECT_TRUE(pc().closed);
  for (auto& c : pc().channels) EXPECT_TRUE(c->closed);
  // Called for its side effect: sawClose is set only when received parses the close frame.
  wire.received();
  EXPECT_TRUE(wire.sawClose);
}

// Each round has a Wire of its own but shares the factory, which is why the newest peer connection
// is taken.
TEST_F(SessionFixture, CandidatesAreFilteredOnlyWhenRestricted) {
  for (bool restricted : {true, false}) {
    Wire w;
    auto s = std::make_shared<PeerSession>(PeerIdentity{"a", "", "n", "100.64.0.7"}, w.connection, factory, track,
                                           restricted, 5'000'000, 30, sink);
    s->start("studio");
    auto& p = *factory->made.back();
    // Calls the handler the session installed, as the WebRTC layer does on finding a candidate.
    // The first address is on a private network, the second in the tailnet range.
    p.onIceCandidate({"candidate:1 1 UDP 2015363327 192.168.1.20 51000 typ host", std::nullopt, 0});
    p.onIceCandidate({"candidate:2 1 UDP 2015363327 100.101.102.103 51000 typ host", std::string("0"), 0});
    // The predicate is never true, so this waits the full time and a candidate let through by
    // mistake would have arrived too.
    pumpUntil([&] { return false; }, 100ms);
    std::vector<std::string> sent;
    for (auto& m : w.received())
      if (m.type == "ice") {
        sent.push_back(*m.candidate);
        EXPECT_EQ(m.sdpMLineIndex, 0);
      }
    // The held-back address must not stop the next candidate from going out.
    if (restricted) {
      EXPECT_EQ(sent, std::vector<std::string>{"candidate:2 1 UDP 2015363327 100.101.102.103 51000 typ host"});
    } else {
      EXPECT_EQ(sent.size(), 2u);
    }
    s->end("done");
  }
}

TEST_F(SessionFixture, InputReachesTheSinkOnTheChannelThread) {
  auto s = makeSession();
  s->start("studio");
  auto& input = channel("input");
  auto& cursor = channel("cursor");
  std::thread::id channelThread;
  // Plays the WebRTC layer's thread and notes its id. The join comes before the checks, so no
  // event can still be on its way.
  std::thread([&] {
    channelThread = std::this_thread::get_id();
    input.onMessage(R"({"t":"mm","x":0.25,"y":0.75})", false);
    cursor.onMessage(R"({"t":"mm","x":0.1,"y":0.1})", false);  // not the input channel: ignored
    input.onMessage("not json", false);
    input.onMessage(R"({"t":"kd","code":"KeyA"})", true);       // the binary flag does not matter
  }).join();
  {
    std::lock_guard lock(sink->mutex);
    // Of the four messages two count. The pointer move on the cursor channel and the malformed
    // text leave no trace, and neither stops the key press that follows.
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].t, "mm");
    EXPECT_EQ(sink->events[0].x, 0.25);
    EXPECT_EQ(sink->events[0].y, 0.75);
    EXPECT_EQ(sink->events[1].code, "KeyA");
    // The session passes input straight on instead of posting it to the main queue, where it would
    // wait behind other work.
    for (auto id : sink->threads) EXPECT_EQ(id, channelThread);
  }
  s->end("done");  // releases KeyA, which takes the sink's lock
}

// A viewer that disconnects with keys or buttons down would leave them stuck on the host, so the
// end of a session has to release them.
TEST_F(SessionFixture, EndReleasesWhatTheViewerStillHolds) {
  auto s = makeSession();
  s->start("studio");
  auto& input = channel("input");
  // What remains held: ControlLeft, ShiftLeft and Lang3, and buttons 0 and 1. KeyA went down twice
  // but counts once, so its single release clears it. Button 2 was released before button 1 went
  // down.
  for (const char* message : {
           R"({"t":"kd","code":"ControlLeft"})", R"({"t":"kd","code":"ShiftLeft"})",
           R"({"t":"kd","code":"KeyA"})", R"({"t":"kd","code":"KeyA"})",     // a key repeat
           R"({"t":"ku","code":"KeyA"})",                                    // released by the viewer
           R"({"t":"kd","code":"NoSuchKey"})",                               // nothing to release
           R"({"t":"kd","code":"Lang3","key":"日"})",                         // typed its character
           R"({"t":"md","x":0.5,"y":0.5,"b":0})", R"({"t":"md","b":2})",
           R"({"t":"mu","b":2})", R"({"t":"md","b":1})",
       })
    input.onMessage(message, false);
  size_t before;
  {
    std::lock_guard lock(sink->mutex);
    // The sink records everything in one list, so this mark separates the viewer's own events from
    // those the end adds. The lock is dropped before end is called, because the releases take it
    // too.
    before = sink->events.size();
  }
  s->end("client left");
  // If this got through it would appear as an extra "kd AltLeft" in the list compared below.
  input.onMessage(R"({"t":"kd","code":"AltLeft"})", false);  // after the end: not passed on
  std::lock_guard lock(sink->mutex);
  std::vector<std::string> released;
  for (size_t i = before; i < sink->events.size(); ++i) {
    const auto& e = sink->events[i];
    // An event with neither code nor button would show as -1 and fail the comparison.
    released.push_back(e.t + " " + (e.code ? *e.code : std::to_string(e.b.value_or(-1))));
    EXPECT_FALSE(e.x || e.y) << "a release does not move the pointer";
  }
  // Keys in the reverse order of their presses, then the buttons still down.
  EXPECT_EQ(released, (std::vector<std::string>{"ku Lang3", "ku ShiftLeft", "ku ControlLeft", "mu 0", "mu 1"}));
}

// Buttons, and keys of names the key map lacks that typed a character, are held up to their bounds.
TEST_F(SessionFixture, ASessionHoldsABoundedNumberOfButtonsAndKeysOfUnknownNames) {
  // Without bounds, a viewer inventing names or button numbers could make the session's record of
  // held input grow for as long as it stays connected.
  auto s = makeSession();
  s->start("studio");
  auto& input = channel("input");
  for (int i = 0; i < 1000; ++i) {
    input.onMessage(R"({"t":"md","b":)" + std::to_string(i) + "}", false);
    // The key carries a character. A press of an unknown name without one has nothing to release
    // and would not be held at all.
    input.onMessage(R"({"t":"kd","code":"Unnamed)" + std::to_string(i) + R"(","key":"日"})", false);
  }
  size_t buttons = 0, keys = 0;
  {
    std::lock_guard lock(sink->mutex);
    // The session has passed on nothing but "md" and "kd" so far, so whatever is not a button
    // press is a key press.
    for (const auto& e : sink->events) (e.t == "md" ? buttons : keys)++;
  }
  EXPECT_EQ(buttons, size_t(HeldInput::kMaxButtons)) << "presses beyond the bound are dropped";
  EXPECT_EQ(keys, size_t(HeldInput::kMaxOtherKeys)) << "presses beyond the bound are dropped";
  s->end("client left");
  std::lock_guard lock(sink->mutex);
  // Each press that got through is followed by one release, which doubles the count. A dropped
  // press gets no release, since the host never saw it.
  EXPECT_EQ(sink->events.size(), 2 * (buttons + keys)) << "every press that went through is released";
}

// A path lookup runs the tailscale tool, which can take far longer than one interval. Starting
// another at each tick would pile up processes and occupy the worker pool.
TEST_F(SessionFixture, OnePathLookupAtATimeAndNoneAfterTheEnd) {
  test::FakeTailscale fake;
  fake.answerLikeTailnet();
  // The slow answer makes many ticks of the 50 ms interval fall within a single lookup.
  fake.delay("status --json", 2);
  Tailscale::Client client({fake.tool()});
  auto s = makeSession(true);
  // The pool, the client and the interval are set before start, so the first tick already uses
  // them. A pool of its own lets the test shut it down without touching anyone else's lookups.
  s->lookups = std::make_shared<WorkerPool>("test.lookup", 2, 8);
  s->tailscale = &client;
  s->pathInterval = 50ms;
  s->start("studio");
  ASSERT_TRUE(pumpUntil([&] { return fake.callCount("status --json") == 1; }));
  pumpFor(500ms);  // ten ticks while the first lookup runs
  EXPECT_EQ(fake.callCount("status --json"), 1) << "ticks skipped while the lookup runs";
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (auto& m : wire.received())
          if (m.type == "path") return true;
        return false;
      },
      5000ms));
  // The second lookup begins once the first has delivered its result, so skipped ticks don't stop
  // the series.
  ASSERT_TRUE(pumpUntil([&] { return fake.callCount("status --json") == 2; }));
  s->end("client left");
  // Read after the end. The wait that follows covers six intervals, in which a timer left running
  // would have shown.
  auto calls = fake.callCount("status --json");
  pumpFor(300ms);
  EXPECT_EQ(fake.callCount("status --json"), calls) << "no lookup after the end";
  s->lookups->shutdown();  // the stopped lookup has returned
}

TEST_F(SessionFixture, InputIsDroppedOnceTheSinkIsGone) {
  auto s = makeSession();
  s->start("studio");
  std::weak_ptr<FakeInputSink> weak = sink;
  // This drops the Rig's reference. The weak pointer expires at once, so neither the session nor
  // its channels keep the sink alive.
  sink.reset();
  EXPECT_TRUE(weak.expired());
  channel("input").onMessage(R"({"t":"mm","x":0.25,"y":0.75})", false);  // must not crash
  s->end("done");
}

TEST_F(SessionFixture, CursorShapesAndPositions) {
  CursorShape shape{"iVBORw0KGgo=", 16, 16, 1, 2, 1280};
  std::optional<CursorShape> known;
  CursorPosition position{.t = "pos", .x = 640, .y = 360.5, .w = 1280, .h = 720};
  std::optional<CursorPosition> knownPosition;
  auto s = makeSession();
  // Both handlers read the local variables when they are called, so the test can change what is
  // "known" between two openings.
  s->currentCursor = [&] { return known; };
  s->currentCursorPosition = [&] { return knownPosition; };
  s->start("studio");
  auto& cursor = channel("cursor");

  // A shape sent to a closed channel is not kept for later. The opening below asks currentCursor
  // instead, which has nothing yet.
  s->sendCursor(shape);  // not open yet
  EXPECT_TRUE(cursor.sentCopy().empty());

  cursor.open();  // nothing known yet: nothing sent
  pumpFor(30ms);
  EXPECT_TRUE(cursor.sentCopy().empty());

  known = shape;
  knownPosition = position;
  // Put back so that open reports the change a second time, now with a shape and a position to
  // send.
  cursor.state = rtc::DataChannelState::Connecting;
  cursor.open();  // the known shape goes out at once, as text, then where the pointer is
  ASSERT_TRUE(pumpUntil([&] { return cursor.sentCopy().size() == 2; }));
  EXPECT_EQ(JSON::decodeCursor(cursor.sentCopy()[0].first), shape);
  // The second member is the binary flag, and the viewer is to get text.
  EXPECT_FALSE(cursor.sentCopy()[0].second);
  // The position follows the shape, so a viewer that has just joined has a picture to draw before
  // it learns where to put it.
  EXPECT_EQ(JSON::decodeCursorPosition(cursor.sentCopy()[1].first), position);

  CursorPosition hidden{.t = "pos", .hidden = true};
  s->sendCursor(hidden);
  ASSERT_EQ(cursor.sentCopy().size(), 3u);
  EXPECT_EQ(JSON::decodeCursorPosition(cursor.sentCopy()[2].first), hidden);

  s->end("done");
  // After the end both kinds of message are dropped, and the count stays at the three sent before.
  s->sendCursor(shape);
  s->sendCursor(position);
  EXPECT_EQ(cursor.sentCopy().size(), 3u);
}

// The incoming half runs on a separate thread as the channel does, while the handler is reached
// through the main queue, so the results appear once the test pumps.
TEST_F(SessionFixture, ClipboardTextBothWays) {
  auto s = makeSession();
  std::vector<std::string> got;
  // A missing text would be recorded as "?", which keeps it apart from the empty text of an
  // emptied clipboard.
  s->onClipboard = [&](PeerSession&, const platform::ClipboardContent& content) { got.push_back(content.text.value_or("?")); };
  s->start("studio");
  auto& clip = channel("clipboard");

  // From the viewer: pieces put together in order; a text over the limit dropped whole; other
  // channels and malformed messages ignored.
  const std::string half(kClipboardLimit / 2, 'x');
  std::thread([&] {
    clip.onMessage(R"({"t":"text","text":"hel","more":true})", false);
    channel("input").onMessage(R"({"t":"text","text":"not here"})", false);
    clip.onMessage("junk", false);
    clip.onMessage(R"({"t":"text","text":"lo \u00e9"})", false);
    // The two halves fill the limit exactly and are still allowed. The final "!" goes over it, and
    // the whole text is dropped together with its pieces, so the empty text after it starts
    // afresh.
    for (int i = 0; i < 2; ++i) clip.onMessage(*JSON::encode(ClipboardMessage{.t = "text", .text = half, .more = true}), false);
    clip.onMessage(R"({"t":"text","text":"!"})", false);  // one byte over: all of it goes
    clip.onMessage(R"({"t":"text","text":""})", false);   // an emptied clipboard
    clip.onMessage(R"({"t":"text","text":"after"})", false);
  }).join();
  ASSERT_TRUE(pumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"hello \u00e9", "", "after"}));

  // To the viewer: nothing before the channel opens; then pieces that give the text back whole.
  std::string text;
  // Each round is 12 bytes with characters of one to four bytes, 36,000 bytes in all, so cuts at a
  // fixed byte count would fall inside characters.
  for (int i = 0; i < 3000; ++i) text += "ab\u00e9\u20ac\U0001F600\n";
  s->sendClipboard(text);
  EXPECT_TRUE(clip.sentCopy().empty());
  clip.open();
  s->sendClipboard(text);
  auto sent = clip.sentCopy();
  ASSERT_GT(sent.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto message = JSON::decodeClipboard(sent[i].first);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->t, "text");
    EXPECT_LE(message->text->size(), PeerSession::kClipboardPiece);
    // Every piece but the last says that more follows. The viewer can tell the text is complete
    // because the last one does not.
    EXPECT_EQ(message->more.value_or(false), i + 1 < sent.size());
    EXPECT_FALSE(sent[i].second);
    joined += *message->text;
  }
  EXPECT_EQ(joined, text);

  // Too large: a notice with the size instead.
  s->sendClipboard(std::string(kClipboardLimit + 1, 'a'));
  auto last = JSON::decodeClipboard(clip.sentCopy().back().first);
  ASSERT_TRUE(last);
  // The notice carries the size and no text, so the viewer can say what it did not get.
  EXPECT_EQ(*last, (ClipboardMessage{.t = "toolarge", .bytes = int64_t(kClipboardLimit + 1)}));
  s->end("done");
}

// The role is checked on the host, so it holds whatever the viewer's page chooses to send.
TEST_F(SessionFixture, ViewOnlyViewersNeverSetTheClipboard) {
  PeerIdentity bob{"bob@example.com", "Bob", "desktop", "100.64.0.9"};
  bob.role = PeerRole::view;
  auto s = makeSession(false, bob);
  int got = 0;
  s->onClipboard = [&](PeerSession&, const platform::ClipboardContent&) { ++got; };
  s->start("studio");
  auto& clip = channel("clipboard");
  std::thread([&] {
    clip.onMessage(R"({"t":"text","text":"from a watcher"})", false);
    clip.onMessage(R"({"t":"text","text":"again","more":true})", false);
  }).join();
  pumpFor(50ms);
  EXPECT_EQ(got, 0);
  // The dropped messages are counted and logged once when the session ends, so a busy watcher
  // can't fill the log. The capture has to begin before that.
  CaptureStderr();
  s->end("done");
  EXPECT_NE(GetCapturedStderr().find("dropped 2 messages of a view-only viewer"), std::string::npos);
}

// What is copied on the host may hold a password that never shows on the screen: a watcher gets
// it only when the host was told to share the clipboard with viewers; a controller always does.
TEST_F(SessionFixture, HostClipboardReachesWatchersOnlyWhenShared) {
  struct Case {
    const char* name;
    PeerRole role;
    bool shared;
    bool receives;
  } cases[] = {
      {"watcher, not shared", PeerRole::view, false, false},
      {"watcher, shared", PeerRole::view, true, true},
      {"controller", PeerRole::control, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Rig, because pc() and channel() look at the first connection a
    // factory made.
    Rig f;
    f.SetUp();
    PeerIdentity id{"bob@example.com", "Bob", "desktop", "100.64.0.9"};
    id.role = c.role;
    auto s = f.makeSession(false, id);
    // Set before the channel opens, since the opening itself already sends the current clipboard.
    s->clipboardForViewOnly = c.shared;
    s->currentClipboard = [] { return platform::ClipboardContent{.text = "on the clipboard at connect"}; };
    s->start("studio");
    auto& clip = f.channel("clipboard");
    clip.open();
    pumpFor(30ms);
    // One content with two parts gives two messages: the text, and a notice that the image was too
    // large. A watcher without sharing must not get the notice either, as it also tells something
    // about the host's clipboard.
    s->sendClipboard(platform::ClipboardContent{.text = "hunter2", .pngTooLarge = 5'000'000});
    std::vector<std::string> texts;
    for (auto& [json, binary] : clip.sentCopy())
      if (auto message = JSON::decodeClipboard(json)) texts.push_back(message->text.value_or(message->t));
    if (c.receives)
      EXPECT_EQ(texts, (std::vector<std::string>{"on the clipboard at connect", "hunter2", "toolarge"}));
    else
      EXPECT_TRUE(texts.empty());
    s->end("done");
    f.TearDown();
  }
}

// A viewer that stops reading makes its channels fill: the host then keeps only the newest cursor
// shape, position and clipboard copy, sends them when the channel drains, and ends the session
// when a reply that cannot be replaced finds no room.
TEST_F(SessionFixture, FullChannelsKeepOnlyTheNewestAndEndWhatCannotWait) {
  // Covers the three kinds of content that a newer one can replace, then a reply that nothing can
  // replace.
  auto s = makeSession();
  s->start("studio");
  auto& clip = channel("clipboard");
  auto& cursor = channel("cursor");
  clip.open();
  cursor.open();
  pumpFor(30ms);
  // The channel calls back once its queue falls to a quarter of the budget. Sending resumes then
  // with room to spare, not at every few bytes.
  EXPECT_EQ(clip.lowThreshold.load(), PeerSession::kChannelBudget / 4);
  EXPECT_EQ(cursor.lowThreshold.load(), PeerSession::kChannelBudget / 4);

  // The fake would still accept messages at this level, so the empty lists below show that the
  // session itself holds them back.
  clip.buffered = PeerSession::kChannelBudget;
  cursor.buffered = PeerSession::kChannelBudget;
  for (int i = 0; i < 50; ++i) s->sendClipboard("copy " + std::to_string(i));
  CursorShape first{"iVBORw0KGgo=", 16, 16, 1, 2, 1280}, last{"iVBORw0KGgo=", 32, 32, 3, 4, 1280};
  s->sendCursor(first);
  // The positions come between two shapes. Shape and position have separate places to wait in, so
  // the later shape replaces the first one without discarding position 49.
  for (int i = 0; i < 50; ++i) s->sendCursor(CursorPosition{.t = "pos", .x = double(i), .y = 1, .w = 1280, .h = 720});
  s->sendCursor(last);
  EXPECT_TRUE(clip.sentCopy().empty());
  EXPECT_TRUE(cursor.sentCopy().empty());

  clip.drain();
  cursor.drain();
  // One clipboard message and two cursor messages are all that is left of the 102 sent. The shape
  // goes first although it was set after the positions.
  ASSERT_TRUE(pumpUntil([&] { return clip.sentCopy().size() == 1 && cursor.sentCopy().size() == 2; }));
  EXPECT_EQ(JSON::decodeClipboard(clip.sentCopy()[0].first)->text, "copy 49");
  EXPECT_EQ(JSON::decodeCursor(cursor.sentCopy()[0].first), last);
  EXPECT_EQ(JSON::decodeCursorPosition(cursor.sentCopy()[1].first)->x, 49);
  // With room, each goes at once.
  s->sendClipboard("with room");
  // Checked without pumping: an empty queue means sending directly, within the call.
  EXPECT_EQ(clip.sentCopy().size(), 2u);

  // A refusal of the viewer's image must reach it; with the channel full the session ends.
  clip.buffered = PeerSession::kChannelBudget + 1;
  CaptureStderr();
  std::thread([&] { clip.onMessage(R"({"t":"image","type":"image/png","data":"PGh0bWw+"})", false); }).join();
  ASSERT_TRUE(pumpUntil([&] { return ends == 1; }));
  auto log = GetCapturedStderr();
  EXPECT_NE(log.find("ended: the viewer reads nothing on its clipboard channel"), std::string::npos) << log;
  // Still two, so the refusal was not squeezed into the full channel before the session ended.
  EXPECT_EQ(clip.sentCopy().size(), 2u);
  // The reason travels over the signaling connection, which still works when a data channel is
  // stuck.
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& m : wire.received())
      if (m.type == "ended") return m.message->find("stopped reading") != std::string::npos;
    return false;
  }));
}

// A connected viewer whose RTCP stops for the silence limit is ended, with a reason for its page;
// one that keeps sending is not, and neither is one that has not connected yet.
TEST_F(SessionFixture, AViewerThatStopsAnsweringIsEnded) {
  // Uses the count of received RTCP packets as the sign of life: the session watches whether it
  // still rises.
  auto s = makeSession();
  s->silenceLimit = 400ms;
  s->start("studio");
  // Longer than the limit of 400 ms, so a watch that started before the connection would have
  // ended the session here.
  pumpFor(600ms);
  EXPECT_EQ(ends, 0) << "not connected yet";
  pc().onConnectionStateChange(rtc::PeerConnectionState::Connected);
  // Reports keep coming for twice the limit; the silence starts at the last of them (the session
  // may notice it while the loop still pumps).
  std::chrono::steady_clock::time_point silentFrom;
  // Sixteen rounds of 50 ms last 800 ms, with a new report in each, so a limit measured from the
  // connection and not from the last report would fail.
  for (int i = 0; i < 16; ++i) {
    ++pc().rtcp;
    // Taken after the count went up and before the loop pumps, so the session can't have seen this
    // report any earlier. The wait measured from here must therefore reach the full limit.
    silentFrom = std::chrono::steady_clock::now();
    pumpFor(50ms);
  }
  EXPECT_EQ(ends, 0);
  CaptureStderr();
  ASSERT_TRUE(pumpUntil([&] { return ends == 1; }, 3000ms));
  const auto waited = std::chrono::steady_clock::now() - silentFrom;
  EXPECT_GE(waited, 400ms);
  auto log = GetCapturedStderr();
  // The log shows whole seconds, and 400 ms comes out as 0.
  EXPECT_NE(log.find("ended: the viewer stopped answering (no RTCP for 0 s)"), std::string::npos) << log;
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& m : wire.received())
      if (m.type == "ended") return m.message->find("stopped answering") != std::string::npos;
    return false;
  }));
}

// Images from the viewer are checked by their structure before anyone gets them.
TEST_F(SessionFixture, ViewerImagesAreCheckedBeforeTheyArePassedOn) {
  auto s = makeSession();
  std::vector<std::string> got;
  // An absent image is recorded as an empty string, which would not equal the one expected file.
  s->onClipboard = [&](PeerSession&, const platform::ClipboardContent& content) { got.push_back(content.png.value_or("")); };
  s->start("studio");
  auto& clip = channel("clipboard");
  clip.open();
  // PNG numbers are big-endian: 64 becomes 00 00 00 40.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // A PNG chunk is the length of its data, a four-letter type, the data and a four-byte checksum.
  // The checksum is left at zero here, and the good image is accepted with it, so the test
  // concerns the layout and the size.
  auto chunk = [&](const std::string& type, const std::string& data) { return be32(uint32_t(data.size())) + type + data + std::string(4, '\0'); };
  // The smallest file with the needed parts: the signature, a 13-byte header, one data chunk and
  // the end chunk. The explicit lengths keep the zero bytes, at which a plain C string would stop.
  auto png = [&](uint32_t w, uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
           chunk("IDAT", "x") + chunk("IEND", "");
  };
  // Both files are 58 bytes long. The second one claims 2.5 billion pixels, which would take about
  // 10 GB at four bytes each once decoded, so the size has to be judged from the header alone.
  const std::string good = png(64, 48), huge = png(50000, 50000);
  std::thread([&] {
    // The good image stands between two bad ones, so it also shows that a refusal doesn't block
    // what follows. The last file has a correct signature and no chunks after it.
    for (const std::string& file : {huge, good, std::string("\x89PNG\r\n\x1a\n<html>", 14)})
      clip.onMessage(*JSON::encode(ClipboardMessage{.t = "image", .type = "image/png", .data = encodeBase64(file)}), false);
  }).join();
  // Each bad file gets its own refusal. The last file is one of them, so the good image has been
  // dealt with by then.
  ASSERT_TRUE(pumpUntil([&] { return clip.sentCopy().size() == 2; }));
  EXPECT_EQ(got, std::vector<std::string>{good});
  for (auto& [json, binary] : clip.sentCopy()) EXPECT_EQ(JSON::decodeClipboard(json)->t, "refused");
  s->end("done");
}

TEST(ClipboardPieces, NeverCutACharacter) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 4, {""}},
      {"fits", "abc", 4, {"abc"}},
      {"exact multiple", "abcdef", 3, {"abc", "def"}},
      {"two-byte character kept whole", "ab\u00e9", 3, {"ab", "\u00e9"}},
      {"four-byte characters", "\U0001F600\U0001F600", 5, {"\U0001F600", "\U0001F600"}},
      {"character longer than the limit", "\u20ac", 2, {"\u20ac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerSession::clipboardPieces(c.text, c.limit), c.want);
  }
}

// Whatever the cause, a session ends once: one log line, one call of onEnd, and a later end does
// nothing.
TEST_F(SessionFixture, EndReasons) {
  struct Case {
    const char* name;
    bool noPeerConnection;
    // Runs once the offer is out. It is null where start itself already fails.
    std::function<void(Rig&)> act;
    const char* reason;
  };
  const Case cases[] = {
      {"no peer connection", true, nullptr, "could not create peer connection"},
      {"answer refused", false,
       [](Rig& f) {
         // Set before the answer is delivered, since the fake reads it when the session applies
         // the description.
         f.pc().remoteError = "bad answer";
         f.wire.deliver({.type = "answer", .sdp = "junk"});
       },
       "setRemoteDescription failed: bad answer"},
      {"peer connection failed", false,
       [](Rig& f) { std::thread([&] { f.pc().onConnectionStateChange(rtc::PeerConnectionState::Failed); }).join(); },
       "peer connection failed"},
      {"peer connection closed", false,
       [](Rig& f) { f.pc().onConnectionStateChange(rtc::PeerConnectionState::Closed); }, "peer connection closed"},
      {"viewer hung up", false,
       [](Rig& f) {
         // The read loop gets a thread of its own, holding the connection so that it may outlive
         // the Rig. Shutting down the far end lets its read return, which is how the session
         // learns that the viewer is gone.
         std::thread([c = f.wire.connection] { c->runReadLoop(); }).detach();
         ::shutdown(f.wire.far, SHUT_RDWR);
       },
       "signaling closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_unique<Rig>();
    f->SetUp();
    // Set before start, which is where the session asks for its peer connection.
    f->factory->failPeerConnections = c.noPeerConnection;
    auto s = f->makeSession();
    CaptureStderr();
    s->start("studio");
    if (c.act) {
      // The result is not checked here: if the offer never came, the log and count checks below
      // would fail with the name of the case.
      pumpUntil([&] { return f->wire.types().size() >= 2; }, 1000ms);
      c.act(*f);
    }
    pumpUntil([&] { return f->ends > 0; }, 2000ms);
    auto log = GetCapturedStderr();
    EXPECT_EQ(f->ends, 1) << log;
    EXPECT_EQ(countOf(log, std::string("session ada@example.com@laptop ended: ") + c.reason), 1) << log;
    // Together with the check above, this leaves no room for a second ending with some other
    // reason.
    EXPECT_EQ(countOf(log, " ended: "), 1) << log;
    // The viewer is greeted even when no peer connection can be made.
    EXPECT_EQ(f->wire.types().at(0), "welcome");
    s->end("again");  // a second end is not logged and not reported
    EXPECT_EQ(f->ends, 1);
    f->TearDown();
  }
}

TEST_F(SessionFixture, OfferAndLocalDescriptionFailures) {
  struct Case {
    bool offerSucceeds;
    std::string offerError, localError, reason;
  };
  // An empty error text is logged as "?", so the line does not end in nothing after the colon.
  const Case cases[] = {
      {false, "", "", "createOffer failed: ?"},
      {false, "no codecs", "", "createOffer failed: no codecs"},
      {true, "", "bad offer", "setLocalDescription failed: bad offer"},
  };
  for (const auto& c : cases) {
    // A factory whose peer connections are configured before the session uses them.
    struct Preset : FakeFactory {
      Case c;
      // createOffer is called during start, so there is no moment in between for the test to
      // preset the results. They are filled in as the connection is made.
      std::shared_ptr<rtc::PeerConnection> peerConnection(const rtc::PeerConnectionConfiguration& cfg) override {
        // The base call still records the connection, and it returns a FakePeerConnection, which
        // makes the cast valid.
        auto pc = std::static_pointer_cast<FakePeerConnection>(FakeFactory::peerConnection(cfg));
        pc->offerSucceeds = c.offerSucceeds;
        pc->offerError = c.offerError;
        pc->localError = c.localError;
        return pc;
      }
    };
    auto preset = std::make_shared<Preset>();
    preset->c = c;
    Wire w;
    int ended = 0;
    auto s = std::make_shared<PeerSession>(PeerIdentity{"a", "", "n", "100.64.0.7"}, w.connection, preset, track, false,
                                           5'000'000, 30, sink);
    s->onEnd = [&](PeerSession&) { ++ended; };
    CaptureStderr();
    s->start("studio");
    pumpUntil([&] { return ended > 0; });
    auto log = GetCapturedStderr();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(countOf(log, "ended: " + c.reason), 1) << log;
    // No offer has gone out, even where creating it succeeded: the session sends it only after the
    // local description is accepted.
    EXPECT_EQ(w.types(), std::vector<std::string>{"welcome"});
  }
}

// WebRTC can recover from a disconnected state by itself, so unlike Failed and Closed it must not
// end the session.
TEST_F(SessionFixture, DisconnectedIsOnlyLogged) {
  auto s = makeSession();
  s->start("studio");
  CaptureStderr();
  pc().onConnectionStateChange(rtc::PeerConnectionState::Disconnected);
  pumpFor(30ms);
  auto log = GetCapturedStderr();
  EXPECT_EQ(countOf(log, "session ada@example.com@laptop: disconnected"), 1) << log;
  EXPECT_EQ(ends, 0);
  EXPECT_FALSE(s->ended());
  s->end("done");
}

TEST_F(SessionFixture, StatsFromTheSecondTickOn) {
  auto s = makeSession();
  s->start("studio");
  rtc::StatsReport report;
  report["o"] = {"o", "outbound-rtp", 0, {{"kind", std::string("video")}, {"framesEncoded", int64_t(90)}}};
  // Assigned after start but long before the first tick, 3 s later.
  pc().stats = report;
  // Ticks come every 3 s: the first primes, the second sends.
  ASSERT_TRUE(pumpUntil([&] { return pc().statsRequests >= 1; }, 4000ms));
  // The report comes back on another thread and then needs the main queue, so the check that
  // nothing was sent waits a little.
  pumpFor(100ms);
  for (auto& m : wire.received()) EXPECT_NE(m.type, "stats");
  report["o"].values["framesEncoded"] = int64_t(180);
  // Assigned again because the fake holds its own copy; changing the local report alone would not
  // reach it.
  pc().stats = report;
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& m : wire.received())
      if (m.type == "stats") return true;
    return false;
  }, 4000ms));
  for (auto& m : wire.received())
    if (m.type == "stats") {
      // The second report has 180 frames and the first had 90, so the line gives the difference
      // and not the total.
      EXPECT_EQ(m.message->rfind("encoded=90f/3s", 0), 0u) << *m.message;
    }
  s->end("done");
}

// ---- host controller ----

struct ControllerFixture : ::testing::Test {
  void SetUp() override { MainQueue::adoptCurrentThread(); }
  void TearDown() override { pumpFor(20ms); }
  // The controller shares the fixture's fakes, so a test drives capture through frames and looks
  // at the peer connections in factory.
  std::shared_ptr<HostController> make(bool tailnetOnly = false) {
    return std::make_shared<HostController>(factory, frames, sink, "studio", tailnetOnly, 8'000'000, 30);
  }
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeFrameSource> frames = std::make_shared<FakeFrameSource>();
  std::shared_ptr<FakeInputSink> sink = std::make_shared<FakeInputSink>();
};

TEST_F(ControllerFixture, OneTrackAndFramesPassedOnUncopied) {
  auto host = make();
  // The source and the frame handler are there as soon as the controller exists, before any viewer
  // arrives.
  ASSERT_TRUE(factory->source);
  EXPECT_TRUE(factory->source->isScreencast());
  ASSERT_TRUE(frames->onFrame);
  auto pool = rtc::PixelBufferPool::create(rtc::PixelFormat::BGRA, 64, 32);
  auto buffer = pool ? pool->acquire() : nullptr;
  // Frames arrive on the capture's thread. The join makes the pushed frame visible to the checks
  // below.
  std::thread([&] { frames->onFrame(buffer, 123456789); }).join();
  std::lock_guard lock(factory->source->mutex);
  ASSERT_EQ(factory->source->frames.size(), 1u);
  // Compares the addresses: the very same buffer was passed on, so no picture was copied.
  EXPECT_EQ(factory->source->frames[0].buffer.get(), buffer.get());
  EXPECT_EQ(factory->source->frames[0].timestampNs, 123456789);
  EXPECT_EQ(factory->source->frames[0].rotation, 0);
}

TEST_F(ControllerFixture, TwoViewersOneCaptureAndTheLastOneStopsIt) {
  auto host = make();
  Wire a, b;
  CaptureStderr();
  host->accept(a.connection, {"ada@example.com", "Ada", "studio-mac", "100.64.0.7"});
  host->accept(b.connection, {"bob@example.com", "Bob", "desk", "100.64.0.8"});
  // The second viewer arrives while the start is still pending and joins it instead of starting
  // capture again.
  EXPECT_EQ(frames->starts, 1);
  EXPECT_EQ(host->sessionCount(), 2);
  frames->finishStart();
  ASSERT_TRUE(pumpUntil([&] { return a.types().size() >= 3 && b.types().size() >= 3; }));
  // Each viewer is greeted, hears of the other one by login, and gets its offer.
  for (auto* wire : {&a, &b}) {
    auto types = wire->types();
    EXPECT_EQ(types.at(0), "welcome");
    EXPECT_EQ(std::count(types.begin(), types.end(), "offer"), 1);
    // Only the greeting's place is fixed. The viewers message and the offer may come in either
    // order, as the offer depends on another thread.
    EXPECT_LT(std::find(types.begin(), types.end(), "welcome"), std::find(types.begin(), types.end(), "offer"));
  }
  auto viewersOf = [](Wire& wire) {
    std::vector<std::vector<std::string>> lists;
    for (auto& m : wire.received())
      if (m.type == "viewers") lists.push_back(m.viewers.value_or(std::vector<std::string>{"(none)"}));
    return lists;
  };
  // One list each: a viewer is not told its own login, and the first one got no empty list while
  // it was alone.
  EXPECT_EQ(viewersOf(a), (std::vector<std::vector<std::string>>{{"bob@example.com"}}));
  EXPECT_EQ(viewersOf(b), (std::vector<std::vector<std::string>>{{"ada@example.com"}}));
  EXPECT_EQ(factory->made[0]->track->trackId(), "screen0");
  // Both connections hold the same track object, so one capture feeds every viewer.
  EXPECT_EQ(factory->made[0]->track, factory->made[1]->track);

  a.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 1; }));
  // One viewer still watches, so capture goes on.
  EXPECT_EQ(frames->stops, 0);
  // The one left is told that nobody else is connected any more.
  ASSERT_TRUE(pumpUntil([&] { return viewersOf(b).size() == 2; }));
  EXPECT_EQ(viewersOf(b).back(), std::vector<std::string>{});
  b.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 0; }));
  pumpFor(30ms);
  auto log = GetCapturedStderr();
  EXPECT_EQ(countOf(log, "client connected: ada@example.com on studio-mac (100.64.0.7)"), 1) << log;
  EXPECT_EQ(countOf(log, "no clients left; capture stopped"), 1) << log;
  EXPECT_EQ(frames->stops, 1);
  EXPECT_FALSE(host->capturing());

  // A new viewer after idle starts capture again.
  Wire c;
  host->accept(c.connection, {"ada@example.com", "Ada", "studio-mac", "100.64.0.7"});
  EXPECT_EQ(frames->starts, 2);
  // Completes the second start, so that nothing is pending when the controller goes away.
  frames->finishStart();
  pumpFor(20ms);
}

// Freeing memory right away would be wasted work if a viewer reconnects at once, so the release
// waits until the host has been idle for the whole delay.
TEST_F(ControllerFixture, HeapIsReleasedOnceTheHostStaysIdle) {
  auto host = make();
  int releases = 0;
  host->releaseHeap = [&] { ++releases; };
  host->heapReleaseDelay = 150ms;
  Wire a, b;
  host->accept(a.connection, {"ada@example.com", "Ada", "studio-mac", "100.64.0.7"});
  host->accept(b.connection, {"bob@example.com", "Bob", "desk", "100.64.0.8"});
  frames->finishStart();
  ASSERT_TRUE(pumpUntil([&] { return a.types().size() >= 2 && b.types().size() >= 2; }));

  // One viewer left, one still watches: nothing is released.
  a.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 1; }));
  // Well past the delay of 150 ms, so a timer started by the first departure would have fired.
  pumpFor(400ms);
  EXPECT_EQ(releases, 0);

  // The last one left, but a new viewer came before the host had been idle long enough.
  b.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 0; }));
  // Idle for 50 ms, a third of the delay, before the next viewer comes. The long wait after it
  // shows that the timer begun here no longer has any effect.
  pumpFor(50ms);
  Wire c;
  host->accept(c.connection, {"ada@example.com", "Ada", "studio-mac", "100.64.0.7"});
  frames->finishStart();
  pumpFor(400ms);
  EXPECT_EQ(releases, 0);

  // Idle for good: released once, and not again while the host stays idle.
  c.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 0; }));
  // The sessions are gone but nothing has been released yet, so the delay is kept for the last
  // viewer too.
  EXPECT_EQ(releases, 0);
  ASSERT_TRUE(pumpUntil([&] { return releases == 1; }, 2000ms));
  pumpFor(400ms);
  EXPECT_EQ(releases, 1);
}

TEST_F(ControllerFixture, FailedCaptureEndsTheWaitingViewers) {
  auto host = make();
  Wire a, b;
  host->accept(a.connection, {"ada", "", "n1", "100.64.0.7"});
  host->accept(b.connection, {"bob", "", "n2", "100.64.0.8"});
  CaptureStderr();
  // The text is invented for the test, so it can be traced into both the log and the message to
  // the viewers.
  frames->finishStart("The user declined TCCs for application, window, display capture");
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 0; }));
  auto log = GetCapturedStderr();
  EXPECT_EQ(countOf(log, "could not start capture: The user declined"), 1) << log;
  // The remedy in this computer's terms, never a Mac's settings.
  EXPECT_EQ(countOf(log, "tdhost captures an X display: run it in an X11 session (Wayland is not supported yet)"), 1)
      << log;
  EXPECT_EQ(countOf(log, "Screen Recording"), 0) << log;
  EXPECT_EQ(countOf(log, "System Settings"), 0) << log;
  EXPECT_EQ(countOf(log, "ended: capture failed"), 2) << log;
  // Each viewer is told why before its WebSocket closes: the page shows it instead of reconnecting.
  for (Wire* w : {&a, &b}) {
    auto messages = w->received();
    ASSERT_FALSE(messages.empty());
    // The reason is the last message before the close frame, so it is read before the connection
    // ends.
    EXPECT_EQ(messages.back().type, "ended");
    EXPECT_EQ(messages.back().message,
              "The host cannot capture its screen: The user declined TCCs for application, window, display capture.");
    EXPECT_TRUE(w->sawClose);
  }
  EXPECT_EQ(countOf(log, "no clients left"), 0) << log;
  // Capture never ran, so there is nothing to stop, and the log has no line about stopping it.
  EXPECT_EQ(frames->stops, 0);
  EXPECT_FALSE(host->capturing());

  Wire c;
  host->accept(c.connection, {"ada", "", "n1", "100.64.0.7"});
  // The failure is not remembered: the next viewer causes a new attempt, which succeeds here.
  EXPECT_EQ(frames->starts, 2);
  frames->finishStart();
  pumpFor(20ms);
  EXPECT_EQ(host->sessionCount(), 1);
}

// The start can't be called back once it is under way, so its completion may arrive when nobody is
// watching any more.
TEST_F(ControllerFixture, ViewerLeavingWhileStartingLeavesTheHostIdle) {
  auto host = make();
  Wire a;
  host->accept(a.connection, {"ada", "", "n1", "100.64.0.7"});
  a.deliver({.type = "bye"});
  ASSERT_TRUE(pumpUntil([&] { return host->sessionCount() == 0; }));
  // The stop comes at once, without waiting for the pending start to finish.
  EXPECT_EQ(frames->stops, 1);
  // The late success finds no viewers and must not switch the host to capturing.
  frames->finishStart();
  pumpFor(30ms);
  EXPECT_FALSE(host->capturing());
  // At least one, since the controller may stop the source a second time when the late start
  // reports in.
  EXPECT_GE(frames->stops, 1);
  EXPECT_EQ(frames->starts, 1);
}

// The controller restricts candidates to the tailnet here, but a viewer on the same machine has no
// tailnet address to reach and would be left without a usable candidate.
TEST_F(ControllerFixture, LoopbackViewersAreNeverRestricted) {
  auto host = make(true);
  struct Case {
    const char* ip;
    bool restricted;
  };
  const Case cases[] = {{"100.64.0.7", true}, {"127.0.0.1", false}, {"127.8.9.1", false}, {"::1", false}};
  for (const auto& c : cases) {
    Wire w(c.ip);
    host->accept(w.connection, {"ada", "", "n", c.ip});
    auto& pc = *factory->made.back();
    pc.onIceCandidate({"candidate:1 1 UDP 1 192.168.1.20 5000 typ host", std::nullopt, 0});
    pumpFor(30ms);
    int ice = 0;
    // The comparison gives 0 or 1, so the sum is the number of candidates sent.
    for (auto& m : w.received()) ice += m.type == "ice";
    EXPECT_EQ(ice, c.restricted ? 0 : 1) << c.ip;
    w.deliver({.type = "bye"});
    // Waits for the host to be empty before the next round, so each case begins with no other
    // viewer connected.
    pumpUntil([&] { return host->sessionCount() == 0; });
  }
  // Guarded because finishStart calls the pending completion without testing it.
  if (frames->pending) frames->finishStart();
}

TEST_F(ControllerFixture, CursorWithoutOpenChannelsSendsNothing) {
  auto host = make();
  Wire a;
  host->accept(a.connection, {"ada", "", "n1", "100.64.0.7"});
  auto& pc = *factory->made.back();
  // No open cursor channel: nothing is sent and nothing breaks.
  for (auto& ch : pc.channels) EXPECT_TRUE(ch->sentCopy().empty());
  // The viewer leaves while the start is pending, and the completion afterwards again meets a host
  // without sessions.
  a.deliver({.type = "bye"});
  pumpUntil([&] { return host->sessionCount() == 0; });
  frames->finishStart();
}

}  // namespace
}  // namespace td
