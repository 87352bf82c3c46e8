#pragma once
// What the WebRTC tests share: a frame pusher for the host's video source, a plain answering
// webrtcbin viewer that decodes what it receives, and small helpers around the PeerConnection
// interface. Used inside a private network namespace (see NetNamespace.h).
//
// Threading: a Viewer's counters are updated on GStreamer's threads and read from the test's
// thread (atomics, or mutex_).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <memory>
#include <utility>
#include <thread>
#include <vector>

#include "webrtc/api/PeerConnection.h"

namespace td::rtc::test {

using namespace std::chrono_literals;

template <typename Pred>
inline bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 15s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Synthetic screen frames from a pool: a grey background with a bar that moves one step a frame.
class FramePusher {
 public:
  FramePusher(std::shared_ptr<VideoSource> source, int width, int height) : source_(std::move(source)) {
    pool_ = PixelBufferPool::create(PixelFormat::BGRA, width, height);
    thread_ = std::thread([this] {
      for (int n = 0; !stop_; ++n) {
        auto buffer = pool_->acquire();
        for (int y = 0; y < buffer->height(); ++y) {
          uint8_t* row = buffer->data(0) + size_t(y) * buffer->stride(0);
          for (int x = 0; x < buffer->width(); ++x) {
            bool bar = (x / 16) == (n % (buffer->width() / 16));
            uint8_t v = bar ? 240 : uint8_t(40 + (y % 64));
            row[4 * x] = v;
            row[4 * x + 1] = bar ? 40 : v;
            row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
          }
        }
        source_->pushFrame(VideoFrame{buffer, 0, monotonicNs(), 0});
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~FramePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plain webrtcbin that answers, decodes H.264 with avdec_h264 and talks on the data channels.
class Viewer {
 public:
  Viewer() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, Viewer* v) {
                       v->addChannel(ch);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, Viewer* v) { v->addDecoder(pad); }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  ~Viewer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* ch : channels_) gst_object_unref(ch);
    if (decoder_) gst_object_unref(decoder_);
    gst_object_unref(pipeline_);
  }

  // Applies the offer and returns the answer's SDP (empty on failure).
  std::string answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    if (!answer) return "";
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
  }

  void addCandidate(const IceCandidate& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(c.sdpMLineIndex), c.candidate.c_str());
  }
  std::vector<IceCandidate> takeCandidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

  GstWebRTCDataChannel* channel(const std::string& label) {
    std::lock_guard lock(mutex_);
    for (auto* ch : channels_) {
      gchar* l = nullptr;
      g_object_get(ch, "label", &l, nullptr);
      bool match = l && label == l;
      g_free(l);
      if (match) return ch;
    }
    return nullptr;
  }
  static GstWebRTCDataChannelState state(GstWebRTCDataChannel* ch) {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &s, nullptr);
    return s;
  }

  int decodedFrames() const { return decoded_; }
  // Access units that reached the decoder, and how many of them were key frames.
  int receivedFrames() const { return received_; }
  int keyFrames() const { return keys_; }
  // Whether the first access unit was a key frame (nothing before one has arrived).
  std::optional<bool> firstWasKey() {
    std::lock_guard lock(mutex_);
    return firstKey_;
  }
  // A hash of every access unit received, in order.
  std::vector<size_t> frameHashes() {
    std::lock_guard lock(mutex_);
    return hashes_;
  }
  // Mean luma of the last decoded picture (0..255), or -1 before one.
  // The luma plane of the last decoded picture (width x height bytes, no padding).
  std::vector<uint8_t> lastLumaPlane() {
    std::lock_guard lock(mutex_);
    return plane_;
  }
  double lastLuma() {
    std::lock_guard lock(mutex_);
    return luma_;
  }
  std::string encoding() {
    std::lock_guard lock(mutex_);
    return encoding_;
  }
  std::optional<std::pair<int, int>> playoutDelay() {
    std::lock_guard lock(mutex_);
    return playoutDelay_;
  }
  std::pair<int, int> decodedSize() {
    std::lock_guard lock(mutex_);
    return size_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // What a decoder does when it needs a key frame: a force-key-unit event upstream, which the
  // RTP session turns into a PLI to the sender.
  bool requestKeyFrame() {
    GstElement* decoder = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (decoder_) decoder = GST_ELEMENT(gst_object_ref(decoder_));
    }
    if (!decoder) return false;
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    bool ok = gst_pad_push_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(sink);
    gst_object_unref(decoder);
    return ok;
  }

 private:
  static void onCandidate(GstElement*, guint mline, gchar* c, Viewer* v) {
    std::lock_guard lock(v->mutex_);
    v->candidates_.push_back(IceCandidate{c, std::nullopt, int(mline)});
  }

  // Looks for the playout-delay header extension (id 5, three bytes) on the received RTP packets.
  static GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
      gpointer data = nullptr;
      guint size = 0;
      if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, 5, 0, &data, &size) && size == 3) {
        auto* b = static_cast<const guint8*>(data);
        std::lock_guard lock(v->mutex_);
        v->playoutDelay_ = {(b[0] << 4) | (b[1] >> 4), ((b[1] & 0xf) << 8) | b[2]};
      }
      gst_rtp_buffer_unmap(&rtp);
    }
    return GST_PAD_PROBE_OK;
  }

  // Each access unit on its way into the decoder.
  static GstPadProbeReturn onAccessUnit(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GstMapInfo map;
    size_t hash = 0;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      hash = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
      gst_buffer_unmap(buffer, &map);
    }
    std::lock_guard lock(v->mutex_);
    if (!v->firstKey_) v->firstKey_ = key;
    v->hashes_.push_back(hash);
    v->received_++;
    if (key) v->keys_++;
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn onSample(GstAppSink* s, Viewer* v) {
    GstSample* sample = gst_app_sink_pull_sample(s);
    if (!sample) return GST_FLOW_OK;
    GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int w = 0, h = 0;
    gst_structure_get_int(caps, "width", &w);
    gst_structure_get_int(caps, "height", &h);
    double luma = -1;
    std::vector<uint8_t> plane;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (w > 0 && h > 0 && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // I420 from the decoder: the Y plane comes first, rows padded to a multiple of 4.
      const size_t stride = (size_t(w) + 3) & ~size_t(3);
      if (map.size >= stride * size_t(h)) {
        uint64_t sum = 0;
        plane.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const uint8_t v = map.data[size_t(y) * stride + size_t(x)];
            plane[size_t(y) * size_t(w) + size_t(x)] = v;
            sum += v;
          }
        luma = double(sum) / (double(w) * h);
      }
      gst_buffer_unmap(buffer, &map);
    }
    {
      std::lock_guard lock(v->mutex_);
      v->size_ = {w, h};
      v->luma_ = luma;
      v->plane_ = std::move(plane);
    }
    v->decoded_++;
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  void addChannel(GstWebRTCDataChannel* ch) {
    g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, Viewer* v) {
                       std::lock_guard lock(v->mutex_);
                       v->messages_.push_back(text);
                     }),
                     this);
    std::lock_guard lock(mutex_);
    channels_.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
  }

  void addDecoder(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const char* encoding = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name") : nullptr;
    const bool vp8 = encoding && std::string(encoding) == "VP8";
    {
      std::lock_guard lock(mutex_);
      encoding_ = encoding ? encoding : "";
    }
    if (caps) gst_caps_unref(caps);
    GstPad* rtp = pad;
    gst_pad_add_probe(rtp, GST_PAD_PROBE_TYPE_BUFFER, onRtp, this, nullptr);
    GstElement* depay = gst_element_factory_make(vp8 ? "rtpvp8depay" : "rtph264depay", nullptr);
    GstElement* dec = gst_element_factory_make(vp8 ? "avdec_vp8" : "avdec_h264", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* raw = gst_caps_from_string(vp8 ? "video/x-raw" : "video/x-raw,format=I420");
    g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, "caps", raw, nullptr);
    gst_caps_unref(raw);
    g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), this);
    gst_bin_add_many(GST_BIN(pipeline_), depay, dec, sink, nullptr);
    gst_element_link_many(depay, dec, sink, nullptr);
    for (auto* e : {sink, dec, depay}) gst_element_sync_state_with_parent(e);
    GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(depaySrc, GST_PAD_PROBE_TYPE_BUFFER, onAccessUnit, this, nullptr);
    gst_object_unref(depaySrc);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depaySink);
    gst_object_unref(depaySink);
    std::lock_guard lock(mutex_);
    decoder_ = GST_ELEMENT(gst_object_ref(dec));
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  GstElement* decoder_ = nullptr;
  std::mutex mutex_;
  std::vector<IceCandidate> candidates_;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::vector<std::string> messages_;
  std::pair<int, int> size_{0, 0};
  std::string encoding_;
  std::optional<std::pair<int, int>> playoutDelay_;
  std::atomic<int> decoded_{0};
  std::atomic<int> received_{0};
  std::atomic<int> keys_{0};
  std::optional<bool> firstKey_;
  std::vector<size_t> hashes_;
  double luma_ = -1;
  std::vector<uint8_t> plane_;
};

inline PeerConnectionConfiguration hostConfiguration() {
  PeerConnectionConfiguration c;
  c.bundlePolicy = BundlePolicy::MaxBundle;
  c.rtcpMuxPolicy = RtcpMuxPolicy::Require;
  c.continualGatheringPolicy = ContinualGatheringPolicy::GatherOnce;
  return c;
}

// Waits for a completion delivered on the layer's thread. The completion shares its state, so one
// that arrives after a timed-out wait writes into nothing that is gone.
struct Done {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string error;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  Completion completion() {
    return [state = state](const std::string& e) {
      std::lock_guard lock(state->m);
      state->error = e;
      state->done = true;
      state->cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(state->m);
    return state->cv.wait_for(lock, 10s, [this] { return state->done; });
  }
  std::string error() {
    std::lock_guard lock(state->m);
    return state->error;
  }
};

// One result handed over from a callback of the layer; held by a shared pointer in the callback,
// like Done's state.
template <typename T>
struct Handover {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(m);
    value = std::move(v);
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m);
    cv.wait_for(lock, timeout, [&] { return value.has_value(); });
    return value;
  }
};

inline std::optional<SessionDescription> makeOffer(PeerConnection& pc) {
  auto result = std::make_shared<Handover<std::optional<SessionDescription>>>();
  pc.createOffer([result](std::optional<SessionDescription> d, const std::string&) { result->set(std::move(d)); });
  auto offer = result->wait();
  return offer ? *offer : std::nullopt;
}

inline StatsReport stats(PeerConnection& pc) {
  auto result = std::make_shared<Handover<StatsReport>>();
  pc.getStats([result](const StatsReport& r) { result->set(r); });
  return result->wait().value_or(StatsReport{});
}

// What a host connection reported on the layer's threads. Its callbacks share it, so one that comes
// after close() (the final state change does, from the connection's callback thread) never writes
// into a test, fixture or link that is already gone.
struct Seen {
  std::mutex mutex;
  std::vector<IceCandidate> hostCandidates;  // not yet handed to the viewer
  std::vector<IceCandidate> candidates;      // all handed so far
  std::vector<PeerConnectionState> states;
  std::vector<std::string> inputMessages;

  bool hasState(PeerConnectionState s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::vector<IceCandidate> takeHostCandidates() {
    std::lock_guard lock(mutex);
    auto taken = std::exchange(hostCandidates, {});
    candidates.insert(candidates.end(), taken.begin(), taken.end());
    return taken;
  }
};

// Records pc's candidates and state changes into seen.
inline void record(PeerConnection& pc, const std::shared_ptr<Seen>& seen) {
  pc.onIceCandidate = [seen](const IceCandidate& c) {
    std::lock_guard lock(seen->mutex);
    seen->hostCandidates.push_back(c);
  };
  pc.onConnectionStateChange = [seen](PeerConnectionState s) {
    std::lock_guard lock(seen->mutex);
    seen->states.push_back(s);
  };
}

// Trickles candidates both ways until the host side reports a connection.
inline bool exchangeCandidatesUntilConnected(PeerConnection& pc, Seen& seen, Viewer& viewer) {
  return waitUntil([&] {
    for (auto& c : seen.takeHostCandidates()) viewer.addCandidate(c);
    for (auto& c : viewer.takeCandidates()) pc.addIceCandidate(c, nullptr);
    return seen.hasState(PeerConnectionState::Connected);
  });
}

// The entry points into the report: keep the report alive while the entry is used (a temporary
// report only within one expression).
inline const StatsEntry* findEntry(const StatsReport& report, const std::string& type) {
  for (auto& [id, e] : report)
    if (e.type == type) return &e;
  return nullptr;
}

inline double number(const StatsEntry* e, const std::string& name) {
  if (!e) return -1;
  auto it = e->values.find(name);
  if (it == e->values.end()) return -1;
  if (auto* i = std::get_if<int64_t>(&it->second)) return double(*i);
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return -1;
}

}  // namespace td::rtc::test
