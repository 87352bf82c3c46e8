// Codec descriptions and factories: level raising, which encoder serves which request, and the
// low-latency field trials.
#include <cstdlib>
#include <optional>

#include "TDCore/H264Level.h"
#include "TDCore/LowLatencyH264Encoder.h"
#include "TDCore/ScreenVideoDecoderFactory.h"
#include "TDCore/ScreenVideoEncoderFactory.h"
#include "VideoTestSupport.h"

#ifdef TD_HAVE_TDWEBRTC
#include "TDCore/LowLatency.h"
#include "webrtc/api/PeerConnection.h"
#endif

namespace td {
namespace {

using rtc::VideoCodecInfo;

// Each row pairs a description with what raising must give. Only the last two of six characters
// change, so "42e01f" becomes "42e034" (hex 34 is 52, level 5.2), and the first four keep their
// letter case, as "42E01F" to "42E034" shows. The codec name matches in either case. Ids of four
// or eight characters, a missing id and other codecs come back unchanged.
TEST(H264Level, RaiseRewritesOnlyTheLevelOfSixCharacterH264Ids) {
  struct Case {
    VideoCodecInfo in;
    VideoCodecInfo out;
  };
  const std::vector<std::string> modes = {"L1T1"};
  const Case cases[] = {
      {{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}, modes},
       {"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}, modes}},
      {{"H264", {{"profile-level-id", "640c1f"}}, {}}, {"H264", {{"profile-level-id", "640c34"}}, {}}},
      {{"h264", {{"profile-level-id", "42E01F"}}, {}}, {"h264", {{"profile-level-id", "42E034"}}, {}}},
      {{"H264", {{"profile-level-id", "42e0"}}, {}}, {"H264", {{"profile-level-id", "42e0"}}, {}}},
      {{"H264", {{"profile-level-id", "42e01f00"}}, {}}, {"H264", {{"profile-level-id", "42e01f00"}}, {}}},
      {{"H264", {{"packetization-mode", "1"}}, {}}, {"H264", {{"packetization-mode", "1"}}, {}}},
      {{"VP8", {{"profile-level-id", "42e01f"}}, {}}, {"VP8", {{"profile-level-id", "42e01f"}}, {}}},
      {{"VP9", {{"profile-id", "0"}}, {}}, {"VP9", {{"profile-id", "0"}}, {}}},
  };
  for (const Case& c : cases) {
    // Copied before the call, so a raise that wrote through its argument would show up as a
    // difference from this copy.
    VideoCodecInfo copy = c.in;
    EXPECT_EQ(H264Level::raise(c.in), c.out) << c.in.name;
    EXPECT_EQ(c.in, copy) << "the given description stays as it was";
  }
}

// A base factory that says which encoder it made, to see what the screen factory hands on.
struct NamedEncoder : rtc::VideoEncoder {
  explicit NamedEncoder(std::string n) : name(std::move(n)) {}
  void setCallback(Callback) override {}
  int startEncode(const rtc::VideoEncoderSettings&, int) override { return 0; }
  int encode(const rtc::VideoFrame&, const std::vector<rtc::VideoFrameType>&) override { return 0; }
  int setBitrate(uint32_t, uint32_t) override { return 0; }
  int release() override { return 0; }
  std::string implementationName() const override { return name; }
  std::string name;
};

// Sets TD_ENCODER for one scope, with nullopt meaning unset, which differs from an empty string.
// The destructor clears the variable instead of restoring an earlier value, so guards must not be
// nested: the end of an inner one would also wipe the outer one's setting.
class EnvGuard {
 public:
  explicit EnvGuard(std::optional<std::string> value) {
    if (value)
      setenv("TD_ENCODER", value->c_str(), 1);
    else
      unsetenv("TD_ENCODER");
  }
  ~EnvGuard() { unsetenv("TD_ENCODER"); }
};

// Only the exact value "webrtc" moves H.264 to the stack's encoder. A different letter case, a
// trailing space, an empty string or "x264" all keep the x264 one. The codec name itself matches
// in either case, and VP8 gets libvpx whatever the variable holds.
TEST(ScreenVideoEncoderFactory, ChoosesTheEncoderPerRequestAndEnvironment) {
  struct Case {
    std::string codec;
    std::optional<std::string> tdEncoder;
    std::string expected;  // implementation name
  };
  const Case cases[] = {
      {"H264", std::nullopt, "TarnDesktop x264 H.264"},
      {"h264", std::nullopt, "TarnDesktop x264 H.264"},
      {"H264", std::string("webrtc"), "OpenH264"},
      {"h264", std::string("webrtc"), "OpenH264"},
      {"H264", std::string("WebRTC"), "TarnDesktop x264 H.264"},
      {"H264", std::string("webrtc "), "TarnDesktop x264 H.264"},
      {"H264", std::string(""), "TarnDesktop x264 H.264"},
      {"H264", std::string("x264"), "TarnDesktop x264 H.264"},
      {"VP8", std::nullopt, "libvpx"},
      {"VP8", std::string("webrtc"), "libvpx"},
      {"VP8", std::string("x264"), "libvpx"},
  };
  // Built before any guard sets the variable and shared by all rows, so the factory has to look at
  // TD_ENCODER on each request. A value remembered from construction would fail the "webrtc" rows.
  ScreenVideoEncoderFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " TD_ENCODER=" + c.tdEncoder.value_or("<unset>"));
    EnvGuard env(c.tdEncoder);
    auto encoder = factory.createEncoder(VideoCodecInfo{c.codec, {{"profile-level-id", "42e034"}}, {}});
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->implementationName(), c.expected);
  }
  {
    // Without "profile-level-id" the H.264 encoder is still ours (high profile).
    EnvGuard env(std::nullopt);
    auto encoder = factory.createEncoder(VideoCodecInfo{"H264", {}, {}});
    // The cast gives null for any other encoder class, so this checks the type as well as giving
    // access to baselineProfile().
    auto* ours = dynamic_cast<LowLatencyH264Encoder*>(encoder.get());
    ASSERT_TRUE(ours);
    EXPECT_FALSE(ours->baselineProfile());
  }
  {
    // A codec nobody knows: the base decides (none).
    EnvGuard env(std::nullopt);
    EXPECT_FALSE(factory.createEncoder(VideoCodecInfo{"AV1", {}, {}}));
  }
}

// The stack's default list holds only H264 and VP8, so a substitute base is injected that answers
// for every codec. Its "base " prefix proves that a request went through the injected factory.
TEST(ScreenVideoEncoderFactory, VP9GoesToTheBaseWhateverTdEncoderSays) {
  struct Base : rtc::VideoEncoderFactory {
    std::vector<VideoCodecInfo> supportedCodecs() const override { return {}; }
    std::unique_ptr<rtc::VideoEncoder> createEncoder(const VideoCodecInfo& info) const override {
      return std::make_unique<NamedEncoder>("base " + info.name);
    }
  };
  ScreenVideoEncoderFactory factory(std::make_unique<Base>());
  for (auto value : {std::optional<std::string>{}, std::optional<std::string>{"webrtc"}}) {
    EnvGuard env(value);
    EXPECT_EQ(factory.createEncoder(VideoCodecInfo{"VP9", {}, {}})->implementationName(), "base VP9");
  }
  EnvGuard env(std::string("webrtc"));
  // H.264 under "webrtc" must also reach the injected base, which shows that the switch hands over
  // to whatever base was given, not to a fixed OpenH264 encoder.
  EXPECT_EQ(factory.createEncoder(VideoCodecInfo{"H264", {}, {}})->implementationName(), "base H264");
}

TEST(ScreenVideoFactories, SupportedCodecsAreTheDefaultsRaisedInOrder) {
  auto defaultEncoders = rtc::makeDefaultVideoEncoderFactory()->supportedCodecs();
  auto defaultDecoders = rtc::makeDefaultVideoDecoderFactory()->supportedCodecs();
  // The stack's own list: H.264 constrained baseline (packetization mode 1) first, then VP8.
  ASSERT_EQ(defaultEncoders.size(), 2u);
  // Pins the input of the comparisons below. If the default id already ended in 34, raising would
  // change nothing and the checks on the raised lists would prove little.
  EXPECT_EQ(defaultEncoders[0].name, "H264");
  EXPECT_EQ(defaultEncoders[0].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(defaultEncoders[0].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(defaultEncoders[1].name, "VP8");
  EXPECT_EQ(defaultDecoders, defaultEncoders);

  auto encoders = ScreenVideoEncoderFactory().supportedCodecs();
  auto decoders = ScreenVideoDecoderFactory().supportedCodecs();
  // Has to stop the test on a mismatch, because the loop uses the same index into both lists.
  ASSERT_EQ(encoders.size(), defaultEncoders.size());
  for (size_t i = 0; i < encoders.size(); ++i) EXPECT_EQ(encoders[i], H264Level::raise(defaultEncoders[i]));
  EXPECT_EQ(encoders[0].parameters.at("profile-level-id"), "42e034");
  EXPECT_EQ(encoders[1], defaultEncoders[1]);
  EXPECT_EQ(decoders, encoders);
}

TEST(ScreenVideoDecoderFactory, CreatesTheDefaultDecoders) {
  ScreenVideoDecoderFactory factory;
  // Uses the raised id that the factory itself advertises, so a decoder must be available for what
  // is offered to the other side.
  EXPECT_EQ(factory.createDecoder(VideoCodecInfo{"H264", {{"profile-level-id", "42e034"}}, {}})->implementationName(),
            "OpenH264");
  EXPECT_EQ(factory.createDecoder(VideoCodecInfo{"VP8", {}, {}})->implementationName(), "libvpx");
  EXPECT_FALSE(factory.createDecoder(VideoCodecInfo{"AV1", {}, {}}));
}

#ifdef TD_HAVE_TDWEBRTC
TEST(LowLatency, ConfigureInstallsTheTwoFieldTrials) {
  LowLatency::configure();
  const auto& trials = rtc::fieldTrials();
  // at() throws when the trial is missing, which also fails the test, so both presence and exact
  // text are checked.
  EXPECT_EQ(trials.at("WebRTC-ForcePlayoutDelay"), "min_ms:0,max_ms:0");
  EXPECT_EQ(trials.at("WebRTC-Video-Pacing"), "factor:5.0,max_delay:50ms");
}
#endif

}  // namespace
}  // namespace td
