/*
 * Holds the process-wide state of the backend: the one-time GStreamer start and the field trial
 * map. Trials are stored as text and parsed anew on each request for the forced playout delay, so
 * a new map takes effect from the next request.
 */
#include "webrtc/gst/Runtime.h"

#include <gst/gst.h>

#include <mutex>
#include <sstream>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/PlayoutDelayExtension.h"

namespace td::rtc {

namespace {
std::mutex gTrialsMutex;
// Built on first use, which avoids depending on static initialisation order. Callers hold
// gTrialsMutex.
std::map<std::string, std::string>& trials() {
  static std::map<std::string, std::string> t;
  return t;
}

// "min_ms:0,max_ms:0" -> a value for each key that is present.
std::optional<int> trialNumber(const std::string& value, const std::string& key) {
  std::istringstream in(value);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto colon = item.find(':');
    // Keys must match exactly, with no trimming: a space after the comma hides the key.
    if (colon == std::string::npos || item.substr(0, colon) != key) continue;
    try {
      return std::stoi(item.substr(colon + 1));
    } catch (...) {
      // stoi throws on text without a leading number and on values out of int range.
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

void initialize() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. GStreamer has to be running before
  // the element type is registered.
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    registerPlayoutDelayExtension();
  });
}

void setFieldTrials(const std::map<std::string, std::string>& values) {
  std::lock_guard lock(gTrialsMutex);
  trials() = values;
}

const std::map<std::string, std::string>& fieldTrials() {
  std::lock_guard lock(gTrialsMutex);
  return trials();
}

std::optional<std::pair<int, int>> forcedPlayoutDelay() {
  std::lock_guard lock(gTrialsMutex);
  auto it = trials().find("WebRTC-ForcePlayoutDelay");
  if (it == trials().end()) return std::nullopt;
  auto minMs = trialNumber(it->second, "min_ms");
  auto maxMs = trialNumber(it->second, "max_ms");
  // Needs both bounds with 0 <= min <= max; "min_ms:50,max_ms:20" forces nothing.
  if (!minMs || !maxMs || *minMs < 0 || *maxMs < *minMs) return std::nullopt;
  return std::make_pair(*minMs, *maxMs);
}

const char* toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "?";
}

}  // namespace td::rtc
