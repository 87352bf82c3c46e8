#pragma once
// What a "stats" notice tells the viewer about the video sent to it over one statistics interval:
// the difference of two samples of the outbound stream's counters, plus its current figures.
// Counters restart from zero when the stream's encoder is replaced or its statistics are reset;
// a counter lower than before counts from that restart, so no figure ever goes negative.
//
// Threading: plain values and pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "webrtc/api/PeerConnection.h"

namespace td {

struct SenderStats {
  // The outbound video stream's figures at one tick, read from a statistics report.
  struct Sample {
    double totalEncodeTime = 0;       // seconds
    double totalPacketSendDelay = 0;  // seconds
    uint64_t framesEncoded = 0;
    uint64_t packetsSent = 0;
    uint64_t framesSent = 0;
    uint64_t hugeFramesSent = 0;
    uint64_t keyFramesEncoded = 0;
    uint64_t bytesSent = 0;
    double targetBitrate = 0;  // bits per second
    std::optional<double> availableOutgoingBitrate;  // of the active candidate pair
    std::string qualityLimitationReason;
    std::string encoderImplementation;
    uint32_t frameWidth = 0;  // 0: not known
    uint32_t frameHeight = 0;

    bool operator==(const Sample&) const = default;
  };

  // The sample of the report's outbound video stream; nothing when it has none. Counters that are
  // missing, not numbers, negative or not finite read as 0.
  static std::optional<Sample> sample(const rtc::StatsReport& report);
  // The figures of the interval from `before` to `now`, `seconds` long.
  static SenderStats between(const Sample& before, const Sample& now, double seconds);

  uint64_t framesEncoded = 0;
  std::optional<double> encodeMs;  // per frame; nothing without frames
  std::optional<double> pacerMs;   // per packet; nothing without packets
  double targetMbps = 0;
  double sentMbps = 0;
  std::optional<double> availableMbps;
  std::string limitation;  // empty: not known
  uint32_t width = 0, height = 0;  // 0: not known
  uint64_t hugeFrames = 0;
  uint64_t keyFrames = 0;
  std::string encoder;  // empty: not known
  int intervalSeconds = 3;

  // The notice's line: "encoded=180f/3s encode=4.2ms pacer=-ms target=12.0Mbps sent=10.0Mbps
  // available=31.4Mbps limited=none 2560x1440 huge=1 key=2 [x264]"; what is not known shows as "-"
  // (the size as "-x-", the encoder as "?").
  std::string text() const;

  bool operator==(const SenderStats&) const = default;
};

}  // namespace td
