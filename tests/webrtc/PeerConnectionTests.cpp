// The host's peer connection against a plain answering webrtcbin viewer, in one process, inside a
// private network namespace (see NetNamespace.h).
#include <dirent.h>
#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "NetNamespace.h"
#include "WebrtcTestSupport.h"
#include "Capture/TestPatternSource.h"
#include "TDCore/ScreenVideoEncoderFactory.h"
#include "webrtc/api/PeerConnection.h"

namespace td::rtc {
namespace {

using namespace std::chrono_literals;

using namespace test;

// Gives each test its own factory, source and track. A test calls makeHost first, then creates a
// Viewer and calls connect, or goes through the negotiation steps by hand when it needs to
// interfere between them.
class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees the null members left
    // behind by this early return.
    if (!test::inPrivateNetwork()) GTEST_SKIP() << "no private network namespace";
    initialize();
    // Set before the factory is created. The streaming test checks the effect: packets that carry
    // a playout delay of 0 and 0.
    setFieldTrials({{"WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"}});
    factory_ = PeerConnectionFactory::create(std::make_shared<ScreenVideoEncoderFactory>(), nullptr);
    source_ = factory_->videoSource(true);
    track_ = factory_->videoTrack(source_, "screen0");
  }

  // Host peer connection with the "input" and "cursor" channels and the video transceiver.
  void makeHost() {
    pc_ = factory_->peerConnection(hostConfiguration());
    ASSERT_TRUE(pc_);
    // Attached before anything is added or negotiated, so that early states and candidates are
    // recorded too.
    record(*pc_, seen_);
    transceiver_ = pc_->addTransceiver(track_, {TransceiverDirection::SendOnly, {"screen"}});
    ASSERT_TRUE(transceiver_);
    // The channels have to exist before the offer is made, because the offer then contains the
    // data channel section that the viewer answers.
    input_ = pc_->createDataChannel("input", {});
    cursor_ = pc_->createDataChannel("cursor", {});
    ASSERT_TRUE(input_ && cursor_);
    // The handler holds the shared record rather than the fixture, so a message delivered late
    // still has somewhere to go. The mutex is needed because messages are delivered while the test
    // thread reads the same list.
    input_->onMessage = [seen = seen_](const std::string& data, bool) {
      std::lock_guard lock(seen->mutex);
      seen->inputMessages.push_back(data);
    };
  }

  // Offer, answer and candidates until both sides are connected.
  void connect(Viewer& viewer) {
    // The order is that of an offer/answer exchange: the host applies its own offer, the viewer
    // answers it, the host applies the answer, and only then do candidates travel. Each Done is
    // waited for before the next step, so a failure shows up at the step that caused it.
    auto offer = makeOffer(*pc_);
    ASSERT_TRUE(offer);
    offerSdp_ = offer->sdp;
    Done local;
    pc_->setLocalDescription(*offer, local.completion());
    ASSERT_TRUE(local.wait());
    ASSERT_EQ(local.error(), "");
    std::string answer = viewer.answer(offer->sdp);
    ASSERT_FALSE(answer.empty());
    Done remote;
    pc_->setRemoteDescription({SdpType::Answer, answer}, remote.completion());
    ASSERT_TRUE(remote.wait());
    ASSERT_EQ(remote.error(), "");
    // Nothing is encoded or pushed before the connection is up (no candidates were exchanged yet).
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(number(findEntry(stats(*pc_), "outbound-rtp"), "framesEncoded"), 0);
    exchangeUntilConnected(viewer);
  }

  // Kept apart from connect for tests that apply the descriptions themselves and need only this
  // last step.
  void exchangeUntilConnected(Viewer& viewer) {
    ASSERT_TRUE(exchangeCandidatesUntilConnected(*pc_, *seen_, viewer)) << "never connected";
  }

  // Looks in the recorded history, so a state from an earlier connection also counts until the
  // list is cleared.
  bool hasState(PeerConnectionState s) { return seen_->hasState(s); }

  std::shared_ptr<PeerConnectionFactory> factory_;
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<RtpTransceiver> transceiver_;
  // input_ receives what the viewer sends, and cursor_ carries messages the other way.
  std::shared_ptr<DataChannel> input_, cursor_;
  // Filled by connect, so that a test can inspect the offer after the connection is up.
  std::string offerSdp_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Follows one session from the offer to the teardown: the SDP text, decoded video, both channels,
// statistics, a key-frame request and finally close.
TEST_F(PeerConnectionTest, StreamsToAnAnsweringViewerAndCarriesBothChannels) {
  makeHost();
  Viewer viewer;
  auto pattern = TestPatternSource::create();
  pattern->onFrame = [source = source_](const std::shared_ptr<PixelBuffer>& buffer, int64_t timestampNs) {
    source->pushFrame(VideoFrame{buffer, 0, timestampNs, 0});
  };
  // Started before connect on purpose: frames are then already arriving when connect checks that
  // nothing has been encoded yet.
  pattern->start([](std::string) {});
  connect(viewer);

  // Every candidate names its media section.
  {
    std::lock_guard lock(seen_->mutex);
    ASSERT_FALSE(seen_->candidates.empty());
    for (auto& c : seen_->candidates) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
      ASSERT_TRUE(c.sdpMid.has_value());
      // The offer has a data channel section as well, yet the candidates are all expected under
      // the video section's name.
      EXPECT_EQ(*c.sdpMid, "video0") << c.candidate;
    }
  }
  // The offer: send-only H.264 with NACK/PLI/FIR/REMB feedback, the playout-delay extension and
  // the data channel section.
  EXPECT_NE(offerSdp_.find("a=sendonly"), std::string::npos);
  EXPECT_NE(offerSdp_.find("H264/90000"), std::string::npos);
  EXPECT_NE(offerSdp_.find("nack pli"), std::string::npos);
  EXPECT_NE(offerSdp_.find("ccm fir"), std::string::npos);
  EXPECT_NE(offerSdp_.find("goog-remb"), std::string::npos) << offerSdp_;
  EXPECT_NE(offerSdp_.find("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), std::string::npos);
  EXPECT_NE(offerSdp_.find("webrtc-datachannel"), std::string::npos);

  ASSERT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= 10; })) << viewer.decodedFrames();
  EXPECT_EQ(viewer.decodedSize(), std::make_pair(1280, 720));
  EXPECT_EQ(viewer.encoding(), "H264");
  // The forced playout delay travels with the packets: min = max = 0.
  EXPECT_EQ(viewer.playoutDelay(), std::make_optional(std::make_pair(0, 0)));

  // Viewer → host on "input", host → viewer on "cursor".
  ASSERT_TRUE(waitUntil([&] {
    // The lookup is repeated on each poll and may give null until the viewer has learned of the
    // channel, so the pointer is tested before its state. Both host channels must be open too, as
    // messages are sent in both directions below.
    auto* in = viewer.channel("input");
    return in && Viewer::state(in) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && input_->readyState() == DataChannelState::Open &&
           cursor_->readyState() == DataChannelState::Open;
  }));
  gst_webrtc_data_channel_send_string(viewer.channel("input"), R"({"t":"mm","x":0.5,"y":0.25})");
  ASSERT_TRUE(waitUntil([&] {
    // The lock is taken inside the predicate and released between polls; holding it across the
    // whole wait would block the handler that adds the message.
    std::lock_guard lock(seen_->mutex);
    return !seen_->inputMessages.empty();
  }));
  {
    std::lock_guard lock(seen_->mutex);
    EXPECT_EQ(seen_->inputMessages.front(), R"({"t":"mm","x":0.5,"y":0.25})");
  }
  EXPECT_TRUE(cursor_->send(R"({"type":"cursor"})", false));
  ASSERT_TRUE(waitUntil([&] { return !viewer.messages().empty(); }));
  EXPECT_EQ(viewer.messages().front(), R"({"type":"cursor"})");

  // Statistics: webrtcbin's counters merged with the encoder path's.
  StatsReport report;
  // The last report polled is kept, so the checks below all look at one snapshot. The entry
  // pointers point into it, which is why report must not be reassigned while they are in use.
  ASSERT_TRUE(waitUntil([&] {
    report = stats(*pc_);
    return number(findEntry(report, "outbound-rtp"), "bytesSent") > 0;
  }));
  const StatsEntry* out = findEntry(report, "outbound-rtp");
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<std::string>(out->values.at("kind")), "video");
  EXPECT_GT(number(out, "framesEncoded"), 0);
  EXPECT_GT(number(out, "framesSent"), 0);
  EXPECT_GT(number(out, "packetsSent"), 0);
  EXPECT_GE(number(out, "keyFramesEncoded"), 1);
  EXPECT_GT(number(out, "totalEncodeTime"), 0);
  EXPECT_EQ(number(out, "frameWidth"), 1280);
  EXPECT_EQ(number(out, "frameHeight"), 720);
  EXPECT_GT(number(out, "targetBitrate"), 0);
  EXPECT_NE(std::get<std::string>(out->values.at("encoderImplementation")).find("x264"), std::string::npos);
  const StatsEntry* pair = findEntry(report, "candidate-pair");
  ASSERT_TRUE(pair);
  EXPECT_EQ(std::get<bool>(pair->values.at("nominated")), true);
  EXPECT_EQ(std::get<std::string>(pair->values.at("state")), "succeeded");
  EXPECT_GT(number(pair, "availableOutgoingBitrate"), 0);

  // A key-frame request from the viewer reaches the encoder as a key frame.
  int keysBefore = int(number(findEntry(stats(*pc_), "outbound-rtp"), "keyFramesEncoded"));
  ASSERT_TRUE(viewer.requestKeyFrame());
  ASSERT_TRUE(waitUntil([&] { return number(findEntry(stats(*pc_), "outbound-rtp"), "keyFramesEncoded") > keysBefore; }));

  // Closing ends both sides.
  pc_->close();
  // Closing twice checks that the second call does no harm.
  pc_->close();
  ASSERT_TRUE(waitUntil([&] { return hasState(PeerConnectionState::Closed); }));
  ASSERT_TRUE(waitUntil([&] { return Viewer::state(viewer.channel("input")) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }));
  EXPECT_FALSE(cursor_->send("late", false));
  // What was in the viewer's jitter buffer drains (slowly on a loaded or sanitized machine); after
  // that nothing more arrives.
  int after = viewer.decodedFrames();
  // Reads the count every 600 ms for at most 10 s and stops at two equal readings: 40, 43, 43 ends
  // on the third. The count must then hold for one more interval. The pattern source is still
  // running all this time, so a steady count shows that new frames no longer reach the viewer.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(600ms);
    const int now = viewer.decodedFrames();
    if (now == after) break;
    after = now;
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(viewer.decodedFrames(), after);
  pattern->stop();
}


// Bad input has to be reported through the completion and must leave the pending offer intact,
// which the real answer at the end proves.
TEST_F(PeerConnectionTest, RefusesMalformedAnswersAndCandidatesAndStillConnects) {
  makeHost();
  auto offer = makeOffer(*pc_);
  ASSERT_TRUE(offer);
  Done local;
  pc_->setLocalDescription(*offer, local.completion());
  ASSERT_TRUE(local.wait());

  // This one parses as SDP but describes a single audio section, while the offer has video and
  // data.
  const std::string wrongSections =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\n";
  for (const std::string& bad : {std::string("garbage"), std::string("v=0\r\n"), std::string(""), wrongSections}) {
    Done remote;
    pc_->setRemoteDescription({SdpType::Answer, bad}, remote.completion());
    ASSERT_TRUE(remote.wait());
    EXPECT_FALSE(remote.error().empty()) << bad;
  }
  // In order: no candidate prefix, a line cut off before the port, a port above 65535, and a
  // well-formed line with a negative section index.
  for (const IceCandidate& bad : {IceCandidate{"hello", std::nullopt, 0},
                                  IceCandidate{"candidate:1 1 UDP 2122260223 100.100.0.2", std::nullopt, 0},
                                  IceCandidate{"candidate:1 1 UDP 2122260223 100.100.0.2 99999 typ host", std::nullopt, 0},
                                  IceCandidate{"candidate:1 1 UDP 2122260223 100.100.0.2 5000 typ host", std::nullopt, -1}}) {
    Done added;
    pc_->addIceCandidate(bad, added.completion());
    ASSERT_TRUE(added.wait());
    EXPECT_FALSE(added.error().empty()) << bad.candidate;
  }

  // The real answer still works afterwards.
  Viewer viewer;
  FramePusher frames(source_, 320, 240);
  std::string answer = viewer.answer(offer->sdp);
  Done remote;
  pc_->setRemoteDescription({SdpType::Answer, answer}, remote.completion());
  ASSERT_TRUE(remote.wait());
  ASSERT_EQ(remote.error(), "");
  // The line is the well-formed one from the list above, so only the index can be at fault: the
  // offer has two sections, numbered 0 and 1, and 7 is beyond them.
  Done outOfRange;
  pc_->addIceCandidate({"candidate:1 1 UDP 2122260223 100.100.0.2 5000 typ host", std::nullopt, 7},
                       outOfRange.completion());
  ASSERT_TRUE(outOfRange.wait());
  EXPECT_FALSE(outOfRange.error().empty());
  exchangeUntilConnected(viewer);
  EXPECT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= 3; }));
  pc_->close();
}

// Checks both the order of codecs and which of them appear at all, by reading the SDP text; no
// viewer is needed.
TEST_F(PeerConnectionTest, CodecPreferencesOrderAndRestrictTheOffer) {
  auto all = factory_->rtpSenderCapabilities();
  auto h264 = std::find_if(all.begin(), all.end(), [](auto& c) { return c.name == "H264"; });
  auto vp8 = std::find_if(all.begin(), all.end(), [](auto& c) { return c.name == "VP8"; });
  ASSERT_TRUE(h264 != all.end() && vp8 != all.end());
  // Three bytes in hex: profile, constraint flags and level. For instance 42e01f means profile 66
  // and level 31.
  EXPECT_EQ(h264->parameters.at("profile-level-id").size(), 6u);
  // Fixes the positions used in the table, H264 at 0 and VP8 at 1, whatever order the factory
  // lists them in.
  std::vector<RtpCodecCapability> caps{*h264, *vp8};

  // Returns the video media line without its line ending, or an empty string if the offer has no
  // video.
  auto videoLine = [](const std::string& sdp) {
    auto at = sdp.find("m=video");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
  };
  struct Case {
    std::vector<RtpCodecCapability> preferences;
    bool accepted;
    std::string firstCodec;
    bool offersH264, offersVp8;
  } cases[] = {
      {{caps[1], caps[0]}, true, "VP8/90000", true, true},
      {{caps[0]}, true, "H264/90000", true, false},
      {{caps[1]}, true, "VP8/90000", false, true},
      {{{"AV1", 90000, {}}}, false, "H264/90000", true, true},  // refused: the defaults stay
  };
  // Each case gets a new connection, so preferences from one case cannot leak into the next. They
  // are set before the offer, which is where they show.
  for (auto& c : cases) {
    auto pc = factory_->peerConnection(hostConfiguration());
    ASSERT_TRUE(pc);
    auto transceiver = pc->addTransceiver(track_, {TransceiverDirection::SendOnly, {"screen"}});
    ASSERT_TRUE(transceiver);
    EXPECT_EQ(transceiver->setCodecPreferences(c.preferences), c.accepted);
    auto offer = makeOffer(*pc);
    ASSERT_TRUE(offer);
    std::string line = videoLine(offer->sdp);
    ASSERT_FALSE(line.empty());
    // The media line lists payload types by preference. From "m=video 9 UDP/TLS/RTP/SAVPF 96 97"
    // the first cut leaves "96 97" and the second "96", whose rtpmap line must then name the
    // expected codec. With a single payload type no space is found and the whole rest is kept.
    std::string firstPt = line.substr(line.find("SAVPF ") + 6);
    firstPt = firstPt.substr(0, firstPt.find(' '));
    EXPECT_NE(offer->sdp.find("a=rtpmap:" + firstPt + " " + c.firstCodec), std::string::npos) << offer->sdp;
    EXPECT_EQ(offer->sdp.find("VP8/90000") != std::string::npos, c.offersVp8) << offer->sdp;
    EXPECT_EQ(offer->sdp.find("H264/90000") != std::string::npos, c.offersH264) << offer->sdp;
    pc->close();
  }
}

// Goes beyond the SDP check: the restricted offer must also lead to VP8 being encoded, sent and
// decoded. The preference is set before connect makes the offer.
TEST_F(PeerConnectionTest, SendsVp8WhenOnlyVp8IsPreferred) {
  makeHost();
  auto all = factory_->rtpSenderCapabilities();
  auto vp8 = std::find_if(all.begin(), all.end(), [](auto& c) { return c.name == "VP8"; });
  ASSERT_TRUE(vp8 != all.end());
  ASSERT_TRUE(transceiver_->setCodecPreferences({*vp8}));
  Viewer viewer;
  FramePusher frames(source_, 320, 240);
  connect(viewer);
  ASSERT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= 5; })) << viewer.decodedFrames();
  EXPECT_EQ(viewer.encoding(), "VP8");
  EXPECT_EQ(viewer.decodedSize(), std::make_pair(320, 240));
  const StatsReport report = stats(*pc_);
  EXPECT_GT(number(findEntry(report, "outbound-rtp"), "framesEncoded"), 0);
  pc_->close();
}

// Two limits act on the encoder here: the connection's bitrate range and the sender's own
// parameters, which are changed while the stream is running.
TEST_F(PeerConnectionTest, SenderParametersAndFeedbackDriveTheEncoder) {
  makeHost();
  Viewer viewer;
  FramePusher frames(source_, 320, 240);
  connect(viewer);
  // Minimum, start and maximum; the last check of this test waits for the estimate to climb above
  // the 2'000'000 start.
  pc_->setBitrate(1'000'000, 2'000'000, 20'000'000);
  ASSERT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= 5; }));

  auto sender = transceiver_->sender();
  RtpParameters bad = sender->parameters();
  ASSERT_EQ(bad.encodings.size(), 1u);
  // This edits a copy. A frame rate of 0 must be refused, and the valid change below begins from a
  // fresh copy so the 0 is not carried along.
  bad.encodings[0].maxFramerate = 0;
  EXPECT_FALSE(sender->setParameters(bad));

  RtpParameters p = sender->parameters();
  p.encodings[0].maxBitrateBps = 500'000;
  p.encodings[0].maxFramerate = 5;
  p.degradationPreference = DegradationPreference::MaintainResolution;
  ASSERT_TRUE(sender->setParameters(p));
  EXPECT_EQ(sender->parameters().encodings[0].maxFramerate, 5);

  // Gives the new cap time to take hold, so frames encoded at the old rate do not count in the
  // measured 2 s.
  std::this_thread::sleep_for(500ms);
  double before = number(findEntry(stats(*pc_), "outbound-rtp"), "framesEncoded");
  std::this_thread::sleep_for(2s);
  auto report = stats(*pc_);
  const StatsEntry* out = findEntry(report, "outbound-rtp");
  double encoded = number(out, "framesEncoded") - before;
  // 30 frames a second arrive; about 10 of them fit under a 5 fps cap in 2 s.
  EXPECT_GE(encoded, 5);
  // Without the cap about 60 frames would be encoded in 2 s, so 14 leaves room for timing jitter
  // and still tells the two apart.
  EXPECT_LE(encoded, 14);
  // The sender's cap wins even though it lies below the connection's minimum of 1'000'000.
  EXPECT_LE(number(out, "targetBitrate"), 500'000);
  EXPECT_EQ(number(out, "frameWidth"), 320);  // the resolution is kept

  // The viewer's receiver reports show no loss, so the estimate grows from its start.
  EXPECT_TRUE(waitUntil([&] {
    // The estimate describes the connection, so it may pass 2'000'000 while the encoder's target
    // stays under its 500'000 cap.
    return number(findEntry(stats(*pc_), "candidate-pair"), "availableOutgoingBitrate") > 2'000'000;
  }));
  pc_->close();
}

// A screen that changes twice within one frame interval and then stays still (a terminal drawing a
// key's echo in two steps): the second picture still goes out, soon. The frame-rate cap holds it
// for its turn; if it dropped it, nothing would follow until some later picture.
TEST_F(PeerConnectionTest, APictureRightAfterAnotherGoesOutAfterItsTurn) {
  makeHost();
  Viewer viewer;
  auto pool = PixelBufferPool::create(PixelFormat::BGRA, 320, 240);
  auto picture = [&](uint8_t grey) {
    auto buffer = pool->acquire();
    // Filled row by row because the stride may be larger than the 320 * 4 bytes of pixels. The
    // grey value goes into all four bytes of a pixel, alpha included.
    for (int y = 0; y < buffer->height(); ++y) std::memset(buffer->data(0) + size_t(y) * buffer->stride(0), grey, size_t(buffer->width()) * 4);
    return buffer;
  };
  connect(viewer);
  ASSERT_TRUE(waitUntil([&] {
    // Nothing else feeds the source in this test, so each poll pushes one picture until three have
    // been decoded.
    source_->pushFrame(VideoFrame{picture(60), 0, monotonicNs(), 0});
    return viewer.decodedFrames() >= 3;
  }));
  std::this_thread::sleep_for(300ms);  // the screen is still

  auto encoded = [&] { return number(findEntry(stats(*pc_), "outbound-rtp"), "framesEncoded"); };
  const double before = encoded();
  const int decodedBefore = viewer.decodedFrames();
  const int64_t first = monotonicNs();
  source_->pushFrame(VideoFrame{picture(120), 0, first, 0});
  // The first picture must be encoded before the second is pushed, so that each is counted on its
  // own.
  ASSERT_TRUE(waitUntil([&] { return encoded() >= before + 1; }, 5s));
  // Captured 2 ms after the first, well inside one frame interval at 60 fps.
  source_->pushFrame(VideoFrame{picture(200), 0, first + 2'000'000, 0});
  // Nothing is pushed during this wait, so the count can reach two only if the held picture is
  // sent by itself.
  EXPECT_TRUE(waitUntil([&] { return encoded() >= before + 2; }, 3s)) << "the second picture was never encoded";
  EXPECT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= decodedBefore + 2; }, 3s))
      << viewer.decodedFrames() - decodedBefore;
  pc_->close();
}

TEST_F(PeerConnectionTest, OneTrackFeedsEveryViewerAndAClosedOneLeavesTheOthers) {
  // Declared before both viewers, so frames keep coming for as long as either of them exists.
  FramePusher frames(source_, 320, 240);
  makeHost();
  Viewer first;
  connect(first);

  // A second connection on the same track (sharing the first one's encoder).
  auto second = factory_->peerConnection(hostConfiguration());
  ASSERT_TRUE(second);
  // A separate record keeps the second connection's states and candidates apart from those in
  // seen_.
  auto secondSeen = std::make_shared<Seen>();
  record(*second, secondSeen);
  // Only video is added here, without data channels; the negotiation is written out because
  // connect works on the fixture's own pc_.
  ASSERT_TRUE(second->addTransceiver(track_, {TransceiverDirection::SendOnly, {"screen"}}));
  auto offer = makeOffer(*second);
  ASSERT_TRUE(offer);
  Done local;
  second->setLocalDescription(*offer, local.completion());
  ASSERT_TRUE(local.wait());
  Viewer other;
  Done remote;
  second->setRemoteDescription({SdpType::Answer, other.answer(offer->sdp)}, remote.completion());
  ASSERT_TRUE(remote.wait());
  ASSERT_EQ(remote.error(), "");
  ASSERT_TRUE(exchangeCandidatesUntilConnected(*second, *secondSeen, other)) << "never connected";

  ASSERT_TRUE(waitUntil([&] { return first.decodedFrames() >= 10 && other.decodedFrames() >= 10; }))
      << first.decodedFrames() << " " << other.decodedFrames();
  pc_->close();
  // Counted after the first connection was closed, so the ten further frames must come from an
  // encoder that outlived it.
  int before = other.decodedFrames();
  EXPECT_TRUE(waitUntil([&] { return other.decodedFrames() >= before + 10; }));
  second->close();
}

// After close, creating things returns null, requests still complete but with an error, and
// statistics are empty.
TEST_F(PeerConnectionTest, ClosedBeforeNegotiatingRefusesFurtherSteps) {
  makeHost();
  pc_->close();
  ASSERT_TRUE(waitUntil([&] { return hasState(PeerConnectionState::Closed); }));
  EXPECT_FALSE(pc_->createDataChannel("late", {}));
  EXPECT_FALSE(pc_->addTransceiver(track_, {}));
  // Shared with the callback, so that a late call still finds it after the wait has timed out.
  auto offerError = std::make_shared<Handover<std::string>>();
  pc_->createOffer([offerError](std::optional<SessionDescription> offer, const std::string& e) {
    // An offer is turned into an empty string, which fails the check below just as a missing error
    // text would. No value at all means the callback never ran.
    offerError->set(offer ? std::string() : e);
  });
  auto error = offerError->wait(5s);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  Done remote;
  // The completion has to run even on a closed connection; a request dropped in silence would make
  // the wait fail.
  pc_->setRemoteDescription({SdpType::Answer, "v=0\r\n"}, remote.completion());
  ASSERT_TRUE(remote.wait());
  EXPECT_FALSE(remote.error().empty());
  StatsReport report = stats(*pc_);
  EXPECT_TRUE(report.empty());
}

// Every local candidate the host's ICE agent finds is seen here, with the agent's UPnP setting.
gboolean recordUpnp(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* counts = static_cast<std::pair<std::atomic<int>, std::atomic<int>>*>(data);
  // Starts as TRUE so that a property that could not be read counts as UPnP and fails the test
  // instead of passing it.
  gboolean upnp = TRUE;
  // The first signal parameter is the object that emitted it, here the ICE agent.
  g_object_get(g_value_get_object(&params[0]), "upnp", &upnp, nullptr);
  ++(upnp ? counts->first : counts->second);
  // TRUE keeps the hook installed; FALSE would remove it after the first candidate.
  return TRUE;
}

TEST_F(PeerConnectionTest, GathersCandidatesWithoutUpnp) {
  makeHost();
  // GLib finds a type by name only once it is registered, so the host must already exist at this
  // point.
  const GType agentType = g_type_from_name("NiceAgent");
  ASSERT_NE(agentType, G_TYPE_INVALID) << "webrtcbin does not use libnice";
  const guint signal = g_signal_lookup("new-candidate-full", agentType);
  ASSERT_NE(signal, 0u);
  // Atomic because the signal can be emitted on a thread other than the test's.
  std::pair<std::atomic<int>, std::atomic<int>> counts{0, 0};  // with UPnP, without
  // An emission hook covers all instances of the type, so the test needs no access to the agent
  // itself. It is installed before the local description is set, which is what starts gathering.
  const gulong hook = g_signal_add_emission_hook(signal, 0, recordUpnp, &counts, nullptr);
  auto offer = makeOffer(*pc_);
  ASSERT_TRUE(offer);
  Done local;
  pc_->setLocalDescription(*offer, local.completion());
  ASSERT_TRUE(local.wait());
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(seen_->mutex);
    return !seen_->hostCandidates.empty();
  }));
  pc_->close();
  // Removed before counts goes out of scope, since the hook holds its address.
  g_signal_remove_emission_hook(signal, hook);
  // Without this check the test would also pass if the hook had never run.
  EXPECT_GT(counts.second.load(), 0);
  EXPECT_EQ(counts.first.load(), 0);
}

// Gives one per thread or descriptor when used on the /proc directories below, and 0 if the
// directory cannot be opened. For /proc/self/fd the descriptor opened here is counted as well, but
// equally before and after, so comparisons still hold.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(PeerConnectionTest, RepeatedConnectAndCloseLeavesNoThreadsOrDescriptors) {
  auto cycle = [&] {
    makeHost();
    {
      // The inner scope destroys the frame pusher and then the viewer before the host's objects
      // are released.
      Viewer viewer;
      FramePusher frames(source_, 320, 240);
      connect(viewer);
      ASSERT_TRUE(waitUntil([&] { return viewer.decodedFrames() >= 2; }));
      pc_->close();
      ASSERT_TRUE(waitUntil([&] { return hasState(PeerConnectionState::Closed); }));
    }
    // These references are dropped so that the fixture itself does not keep the closed connection
    // alive.
    transceiver_.reset();
    input_.reset();
    cursor_.reset();
    pc_.reset();
    std::lock_guard lock(seen_->mutex);
    // Otherwise the Closed state of this round would satisfy the wait of the next one at once.
    seen_->states.clear();
  };
  // The first round is a warm-up: threads and descriptors that are created once and kept are then
  // part of the baseline.
  cycle();
  std::this_thread::sleep_for(1s);
  const int threads = countEntries("/proc/self/task");
  const int fds = countEntries("/proc/self/fd");
  // Three rounds make a leak visible: one descriptor lost per round adds 3, which is more than the
  // 1 allowed below.
  for (int i = 0; i < 3; ++i) cycle();
  // Teardown finishes on the layer's own thread, and says so.
  auto tornDown = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared with the callback, so it stays valid even if the wait below gives up first.
  afterClosedConnectionsTornDown([tornDown] { *tornDown = true; });
  ASSERT_TRUE(waitUntil([&] { return tornDown->load(); }, 5s));
  // Checked at once, without polling, because the sockets must be closed by the time teardown is
  // reported.
  EXPECT_LE(countEntries("/proc/self/fd"), fds + 1) << "sockets still open once torn down";
  // Threads may take a moment to exit after that report, so this count is given up to 10 s to
  // fall.
  EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads + 1; }, 10s))
      << countEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") <= fds + 1; }, 10s))
      << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace td::rtc
