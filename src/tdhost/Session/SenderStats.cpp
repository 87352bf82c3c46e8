/*
 * Reduces a WebRTC statistics report to one sample of a video sender's counters, then turns two
 * samples into figures for the time between them and a one-line text. The counters are running
 * totals, so sample() only copies them and between() does the subtracting; the caller has to keep
 * the earlier sample and measure the seconds. The lookup helpers replace missing or wrongly typed
 * entries with a default, so an incomplete report still gives a sample as long as it has an
 * outbound video stream.
 */
#include "Session/SenderStats.h"

#include <cmath>
#include <cstdio>

namespace td {

namespace {

using Values = std::map<std::string, rtc::StatsValue>;

std::optional<double> number(const Values& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&it->second)) return double(*i);
  // NaN and infinity count as absent, so they never reach the sums and integer conversions further
  // on.
  if (auto* d = std::get_if<double>(&it->second)) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
  return std::nullopt;
}

// A non-negative figure; anything else reads as 0.
double amount(const Values& values, const std::string& name) {
  const double value = number(values, name).value_or(0);
  return value > 0 ? value : 0;
}

uint64_t count(const Values& values, const std::string& name) {
  const double value = amount(values, name);
  // The limit lies just below 2^64 (about 1.845e19); converting a double beyond the range of
  // uint64_t is undefined behaviour, so such a value reads as 0.
  return value < 1.8e19 ? uint64_t(value) : 0;
}

std::string textOf(const Values& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return {};
  auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

bool flag(const Values& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return false;
  auto* b = std::get_if<bool>(&it->second);
  return b && *b;
}

// What a counter grew by; one lower than before restarted from zero and counts from there.
template <typename T>
T grew(T before, T now) {
  // From 100 to 130 gives 30; from 100 to 20 gives 20, where a plain unsigned subtraction would
  // wrap to a huge number.
  return now >= before ? now - before : now;
}

std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string orDash(const std::optional<double>& value) { return value ? oneDecimal(*value) : std::string("-"); }

}  // namespace

std::optional<SenderStats::Sample> SenderStats::sample(const rtc::StatsReport& report) {
  const Values* out = nullptr;
  std::optional<double> available;
  for (const auto& [id, entry] : report) {
    if (entry.type == "outbound-rtp" && textOf(entry.values, "kind") == "video") {
      // Points into the report, which must outlive the reads below. With several video streams,
      // the last one visited is used.
      out = &entry.values;
    } else if (entry.type == "candidate-pair" && flag(entry.values, "nominated") &&
               textOf(entry.values, "state") == "succeeded") {
      available = number(entry.values, "availableOutgoingBitrate");
      // Zero stays as a real reading, while a negative estimate becomes unknown.
      if (available && *available < 0) available.reset();
    }
  }
  if (!out) return std::nullopt;
  Sample s;
  s.totalEncodeTime = amount(*out, "totalEncodeTime");
  s.totalPacketSendDelay = amount(*out, "totalPacketSendDelay");
  s.framesEncoded = count(*out, "framesEncoded");
  s.packetsSent = count(*out, "packetsSent");
  s.framesSent = count(*out, "framesSent");
  s.hugeFramesSent = count(*out, "hugeFramesSent");
  s.keyFramesEncoded = count(*out, "keyFramesEncoded");
  s.bytesSent = count(*out, "bytesSent");
  s.targetBitrate = amount(*out, "targetBitrate");
  s.availableOutgoingBitrate = available;
  s.qualityLimitationReason = textOf(*out, "qualityLimitationReason");
  s.encoderImplementation = textOf(*out, "encoderImplementation");
  const uint64_t width = count(*out, "frameWidth"), height = count(*out, "frameHeight");
  // Width and height are taken together or not at all, so an implausible value in one never leaves
  // half a size.
  if (width <= 65535 && height <= 65535) {
    s.frameWidth = uint32_t(width);
    s.frameHeight = uint32_t(height);
  }
  return s;
}

SenderStats SenderStats::between(const Sample& before, const Sample& now, double seconds) {
  SenderStats s;
  s.framesEncoded = grew(before.framesEncoded, now.framesEncoded);
  const uint64_t packets = grew(before.packetsSent, now.packetsSent);
  // The totals restarted with the counters when the frame count did.
  const bool restarted = now.framesEncoded < before.framesEncoded;
  // The frame count decides, because the time total alone can hide a restart: if frames go from
  // 1000 to 50 and time from 2.0 to 2.5 s, all 2.5 s belong to the 50 new frames, not just 0.5 s.
  const double encodeTime = restarted ? now.totalEncodeTime : grew(before.totalEncodeTime, now.totalEncodeTime);
  const bool packetsRestarted = now.packetsSent < before.packetsSent;
  const double sendDelay =
      packetsRestarted ? now.totalPacketSendDelay : grew(before.totalPacketSendDelay, now.totalPacketSendDelay);
  // Average per frame: 0.3 s over 60 frames is 5 ms. Without new frames the figure stays unset
  // instead of dividing by zero.
  if (s.framesEncoded > 0) s.encodeMs = encodeTime / double(s.framesEncoded) * 1000;
  if (packets > 0) s.pacerMs = sendDelay / double(packets) * 1000;
  s.targetMbps = now.targetBitrate / 1'000'000;
  // Bytes to megabits per second: 2,500,000 bytes in 5 s is 4 Mbps.
  s.sentMbps = seconds > 0 ? double(grew(before.bytesSent, now.bytesSent)) * 8 / seconds / 1'000'000 : 0;
  if (now.availableOutgoingBitrate) s.availableMbps = *now.availableOutgoingBitrate / 1'000'000;
  s.limitation = now.qualityLimitationReason;
  if (now.frameWidth > 0 && now.frameHeight > 0) {
    s.width = now.frameWidth;
    s.height = now.frameHeight;
  }
  s.hugeFrames = grew(before.hugeFramesSent, now.hugeFramesSent);
  s.keyFrames = grew(before.keyFramesEncoded, now.keyFramesEncoded);
  s.encoder = now.encoderImplementation;
  // Rounded for display only; the bitrate above uses the exact seconds.
  s.intervalSeconds = int(std::lround(seconds));
  return s;
}

std::string SenderStats::text() const {
  std::string line;
  line += "encoded=" + std::to_string(framesEncoded) + "f/" + std::to_string(intervalSeconds) + "s";
  line += " encode=" + orDash(encodeMs) + "ms";
  line += " pacer=" + orDash(pacerMs) + "ms";
  line += " target=" + oneDecimal(targetMbps) + "Mbps";
  line += " sent=" + oneDecimal(sentMbps) + "Mbps";
  line += " available=" + orDash(availableMbps) + "Mbps";
  line += " limited=" + (limitation.empty() ? std::string("-") : limitation);
  // Testing the width is enough after between(), which sets both dimensions only when both are
  // positive.
  line += width > 0 ? " " + std::to_string(width) + "x" + std::to_string(height) : std::string(" -x-");
  line += " huge=" + std::to_string(hugeFrames);
  line += " key=" + std::to_string(keyFrames);
  line += " [" + (encoder.empty() ? std::string("?") : encoder) + "]";
  return line;
}

}  // namespace td
