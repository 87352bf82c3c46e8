#include "webrtc/gst/VideoSendStream.h"

#include "webrtc/gst/PlayoutDelayExtension.h"

#include <gst/app/gstappsrc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace td::rtc {

namespace {

constexpr double kDefaultMaxFps = 60;
constexpr double kMinFps = 5;
constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;  // appsrc backlog at which frames are dropped

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GStreamer's profile and level names for an H.264 "profile-level-id".
void h264ProfileLevel(const VideoCodecInfo& codec, std::string& profile, std::string& level) {
  profile = "constrained-baseline";
  level = "3.1";
  auto it = codec.parameters.find("profile-level-id");
  if (it == codec.parameters.end() || it->second.size() != 6) return;
  unsigned value = 0;
  if (std::sscanf(it->second.c_str(), "%x", &value) != 1) return;
  unsigned idc = value >> 16, iop = (value >> 8) & 0xff, lvl = value & 0xff;
  switch (idc) {
    case 0x42: profile = (iop & 0x40) ? "constrained-baseline" : "baseline"; break;
    case 0x4d: profile = "main"; break;
    case 0x58: profile = "extended"; break;
    case 0x64: profile = ((iop & 0x0c) == 0x0c) ? "constrained-high" : "high"; break;
    default: break;
  }
  // GStreamer 1.22's H.264 payloader knows levels up to 5.1 only and refuses higher ones when the
  // negotiated caps carry a profile-level-id; the caps level is a label for it, the stream's SPS is
  // passed on unchanged.
  if (lvl > 51) lvl = 51;
  if (lvl == 11 && (iop & 0x10) && idc != 0x64) {
    level = "1b";
  } else if (lvl % 10 == 0) {
    level = std::to_string(lvl / 10);
  } else {
    level = std::to_string(lvl / 10) + "." + std::to_string(lvl % 10);
  }
}

}  // namespace

VideoSendStream::VideoSendStream(std::shared_ptr<VideoEncoderFactory> encoders, uint32_t ssrc)
    : encoders_(std::move(encoders)), ssrc_(ssrc) {
  parameters_.encodings.push_back({});
}

VideoSendStream::~VideoSendStream() {
  stop();
  if (appsrc_) gst_object_unref(appsrc_);
  if (clock_) gst_object_unref(clock_);
}

bool VideoSendStream::attach(GstBin* pipeline, GstPad* sinkPad, const VideoCodecInfo& codec, int payloadType,
                             const std::string& answeredProfileLevelId, int playoutDelayId, std::optional<std::pair<int, int>> playoutDelay, std::string* error) {
  if (attached_) {
    *error = "video already attached";
    return false;
  }
  const std::string name = upper(codec.name);
  GstCaps* srcCaps = nullptr;
  const char* payloaderName = nullptr;
  if (name == "H264") {
    std::string profile, level;
    VideoCodecInfo answered = codec;
    if (!answeredProfileLevelId.empty()) answered.parameters["profile-level-id"] = answeredProfileLevelId;
    h264ProfileLevel(answered, profile, level);
    srcCaps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                  G_TYPE_STRING, "au", "profile", G_TYPE_STRING, profile.c_str(), "level",
                                  G_TYPE_STRING, level.c_str(), nullptr);
    payloaderName = "rtph264pay";
  } else if (name == "VP8") {
    srcCaps = gst_caps_new_empty_simple("video/x-vp8");
    payloaderName = "rtpvp8pay";
  } else {
    *error = "no payloader for codec " + codec.name;
    return false;
  }

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(payloaderName, nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!src || !pay || !filter) {
    for (auto* e : {src, pay, filter})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_caps_unref(srcCaps);
    *error = std::string("missing GStreamer element for ") + payloaderName;
    return false;
  }
  g_object_set(src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes",
               guint64(kMaxQueuedBytes * 2), nullptr);
  gst_caps_unref(srcCaps);
  g_object_set(pay, "pt", guint(payloadType), "ssrc", guint(ssrc_), nullptr);
  if (name == "H264") {
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  } else {
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
  }
  if (playoutDelayId > 0 && playoutDelay) {
    GstRTPHeaderExtension* ext = makePlayoutDelayExtension(playoutDelay->first, playoutDelay->second);
    gst_object_ref_sink(ext);
    gst_rtp_header_extension_set_id(ext, guint(playoutDelayId));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                         G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, payloadType,
                                         "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                                         "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                                         TRUE, nullptr);
  g_object_set(filter, "caps", rtpCaps, nullptr);
  gst_caps_unref(rtpCaps);

  gst_bin_add_many(pipeline, src, pay, filter, nullptr);
  GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
  bool linked = gst_element_link_many(src, pay, filter, nullptr) && gst_pad_link(filterSrc, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(filterSrc);
  if (!linked) {
    gst_element_set_state(src, GST_STATE_NULL);
    gst_bin_remove_many(pipeline, src, pay, filter, nullptr);
    *error = "could not link the video branch";
    return false;
  }
  GstPad* paySink = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(paySink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, upstreamProbe, this, nullptr);
  gst_object_unref(paySink);
  for (auto* e : {filter, pay, src}) gst_element_sync_state_with_parent(e);

  codec_ = codec;
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  clock_ = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
  baseTime_ = gst_element_get_base_time(GST_ELEMENT(pipeline));
  thread_ = std::thread([this] { encodeLoop(); });
  attached_ = true;
  return true;
}

GstPadProbeReturn VideoSendStream::upstreamProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
      static_cast<VideoSendStream*>(self)->onKeyUnitRequest();
      return GST_PAD_PROBE_DROP;
    }
  }
  return GST_PAD_PROBE_OK;
}

void VideoSendStream::setConnected(bool connected) {
  if (connected && !connected_) keyFrameRequested_ = true;
  connected_ = connected;
}

void VideoSendStream::deliver(const VideoFrame& frame) {
  if (!attached_ || !connected_) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (slot_) counters_.framesDropped++;
    slot_ = frame;
  }
  wake_.notify_one();
}

RtpParameters VideoSendStream::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

bool VideoSendStream::setParameters(const RtpParameters& parameters) {
  if (parameters.encodings.size() != 1) return false;
  const auto& e = parameters.encodings.front();
  if ((e.maxBitrateBps && *e.maxBitrateBps <= 0) || (e.maxFramerate && !(*e.maxFramerate > 0))) return false;
  std::lock_guard lock(mutex_);
  parameters_ = parameters;
  return true;
}

void VideoSendStream::setBitrateBounds(int64_t minBps, int64_t startBps, int64_t maxBps) {
  std::lock_guard lock(mutex_);
  estimator_.setBounds(minBps, startBps, maxBps);
}

void VideoSendStream::onRemb(int64_t bps) {
  std::lock_guard lock(mutex_);
  int64_t now = nowMs();
  estimator_.onRemb(bps, now, sendRateLocked(now));
}

int64_t VideoSendStream::sendRateLocked(int64_t now) {
  while (!sent_.empty() && now - sent_.front().first > 1000) sent_.pop_front();
  size_t bytes = 0;
  for (auto& [ms, n] : sent_) bytes += n;
  return int64_t(bytes) * 8;
}

void VideoSendStream::onLoss(double fractionLost) {
  std::lock_guard lock(mutex_);
  estimator_.onLoss(fractionLost, nowMs());
}

int64_t VideoSendStream::availableBitrate() const {
  std::lock_guard lock(mutex_);
  return estimator_.estimate(nowMs());
}

void VideoSendStream::addStats(std::map<std::string, StatsValue>& values) const {
  std::lock_guard lock(mutex_);
  const auto& c = counters_;
  values["kind"] = std::string("video");
  values["mediaType"] = std::string("video");
  values["framesEncoded"] = c.framesEncoded;
  values["keyFramesEncoded"] = c.keyFramesEncoded;
  values["framesSent"] = c.framesSent;
  values["hugeFramesSent"] = c.hugeFramesSent;
  values["totalEncodeTime"] = c.totalEncodeTime;
  values["frameWidth"] = int64_t(c.frameWidth);
  values["frameHeight"] = int64_t(c.frameHeight);
  values["targetBitrate"] = double(c.targetBitrate);
  values["qualityLimitationReason"] = std::string(c.bandwidthLimited ? "bandwidth" : "none");
  if (!c.encoderImplementation.empty()) values["encoderImplementation"] = c.encoderImplementation;
}

void VideoSendStream::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    slot_.reset();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void VideoSendStream::encodeLoop() {
  pthread_setname_np(pthread_self(), "tdrtc.encoder");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || slot_.has_value(); });
    if (stopping_) break;
    VideoFrame frame = std::move(*slot_);
    slot_.reset();
    lock.unlock();
    encodeOne(frame);
    frame = {};
    lock.lock();
  }
  lock.unlock();
  if (encoder_) {
    encoder_->release();
    encoder_.reset();
  }
}

void VideoSendStream::encodeOne(const VideoFrame& input) {
  if (encoderFailed_) return;
  const int64_t now = nowMs();

  // Rates: the estimate within the sender's cap; under pressure the frame rate goes down first
  // (unless the sender asks to keep it), the resolution never changes here.
  int64_t target;
  double fpsCap;
  DegradationPreference preference;
  {
    std::lock_guard lock(mutex_);
    const auto& e = parameters_.encodings.front();
    int64_t estimate = estimator_.estimate(now);
    target = e.maxBitrateBps ? std::min(estimate, *e.maxBitrateBps) : estimate;
    fpsCap = e.maxFramerate ? *e.maxFramerate : kDefaultMaxFps;
    preference = parameters_.degradationPreference;
    counters_.bandwidthLimited =
        estimator_.hasFeedback() && target < (e.maxBitrateBps ? *e.maxBitrateBps : estimator_.maxBps());
  }
  if (fps_ <= 0) fps_ = fpsCap;
  if (preference == DegradationPreference::MaintainFramerate || preference == DegradationPreference::Disabled ||
      avgFrameBits_ <= 0) {
    fps_ = fpsCap;
  } else {
    double sustainable = double(target) / avgFrameBits_;
    if (sustainable < 0.8 * fps_) {
      fps_ = std::max(kMinFps, sustainable);
    } else if (sustainable > 0.95 * fps_) {
      fps_ = std::min(fpsCap, fps_ + 1);
    }
    fps_ = std::min(fps_, fpsCap);
  }

  // Frame-rate cap: frames closer than the interval to the last encoded one are dropped (with some
  // tolerance for capture jitter).
  int64_t captureNs = input.timestampNs;
  GstClockTime clockNow = clock_ ? gst_clock_get_time(clock_) : 0;
  if (captureNs <= 0 || GstClockTime(captureNs) > clockNow + GST_SECOND) captureNs = int64_t(clockNow);
  bool key = keyFrameRequested_.load();
  if (!key && lastEncodedNs_ >= 0 && fps_ > 0 && double(captureNs - lastEncodedNs_) < 0.85e9 / fps_) {
    std::lock_guard lock(mutex_);
    counters_.framesDropped++;
    return;
  }

  // The buffer time: the capture time on the pipeline's clock, strictly increasing.
  GstClockTime pts = GstClockTime(captureNs) > baseTime_ ? GstClockTime(captureNs) - baseTime_ : 0;
  if (lastPts_ != GST_CLOCK_TIME_NONE && pts <= lastPts_) pts = lastPts_ + 1;

  VideoFrame frame = input;
  frame.rtpTimestamp = uint32_t(gst_util_uint64_scale(pts, 90000, GST_SECOND));

  if (!encoder_ || frame.width() != encoderWidth_ || frame.height() != encoderHeight_) {
    if (encoder_) {
      encoder_->release();
    } else {
      encoder_ = encoders_ ? encoders_->createEncoder(codec_) : nullptr;
      if (!encoder_) {
        encoderFailed_ = true;
        return;
      }
      encoder_->setCallback([this](const EncodedImage& image, const CodecSpecificInfo& info) { return onEncoded(image, info); });
    }
    VideoEncoderSettings settings;
    settings.width = frame.width();
    settings.height = frame.height();
    settings.startBitrateKbps = uint32_t(std::max<int64_t>(target / 1000, 1));
    {
      std::lock_guard lock(mutex_);
      const auto& e = parameters_.encodings.front();
      settings.maxBitrateKbps = uint32_t((e.maxBitrateBps ? *e.maxBitrateBps : estimator_.maxBps()) / 1000);
    }
    settings.maxFramerate = uint32_t(std::max(1.0, fpsCap));
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    if (encoder_->startEncode(settings, cores) != 0) {
      encoder_.reset();
      encoderFailed_ = true;
      return;
    }
    encoderWidth_ = frame.width();
    encoderHeight_ = frame.height();
    ratesKbps_ = settings.startBitrateKbps;
    ratesFps_ = uint32_t(fps_ + 0.5);
    key = true;
    std::lock_guard lock(mutex_);
    counters_.encoderImplementation = encoder_->implementationName();
  }

  uint32_t kbps = uint32_t(std::max<int64_t>(target / 1000, 1));
  uint32_t fps = uint32_t(std::max(1.0, fps_ + 0.5));
  if (kbps != ratesKbps_ || fps != ratesFps_) {
    encoder_->setBitrate(kbps, fps);
    ratesKbps_ = kbps;
    ratesFps_ = fps;
  }
  {
    std::lock_guard lock(mutex_);
    counters_.targetBitrate = target;
    counters_.fpsLimit = fps_;
    pendingPts_.emplace_back(frame.rtpTimestamp, pts);
    while (pendingPts_.size() > 16) pendingPts_.pop_front();
  }

  if (key) keyFrameRequested_ = false;
  std::vector<VideoFrameType> types{key ? VideoFrameType::Key : VideoFrameType::Delta};
  auto started = std::chrono::steady_clock::now();
  int rc = encoder_->encode(frame, types);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (rc != 0) {
    if (key) keyFrameRequested_ = true;
    return;
  }
  lastEncodedNs_ = captureNs;
  lastPts_ = pts;
  std::lock_guard lock(mutex_);
  counters_.totalEncodeTime += seconds;
}

bool VideoSendStream::onEncoded(const EncodedImage& image, const CodecSpecificInfo&) {
  if (!image.buffer || image.buffer->empty()) return false;
  const bool key = image.frameType == VideoFrameType::Key;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  double targetBits;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pendingPts_.rbegin(); it != pendingPts_.rend(); ++it) {
      if (it->first == image.timeStamp) {
        pts = it->second;
        break;
      }
    }
    counters_.framesEncoded++;
    if (key) counters_.keyFramesEncoded++;
    counters_.frameWidth = image.encodedWidth;
    counters_.frameHeight = image.encodedHeight;
    targetBits = counters_.fpsLimit > 0 ? double(counters_.targetBitrate) / counters_.fpsLimit : 0;
  }
  const double bits = double(image.size()) * 8;
  avgFrameBits_ = avgFrameBits_ <= 0 ? bits : 0.9 * avgFrameBits_ + 0.1 * bits;

  guint64 queued = 0;
  g_object_get(appsrc_, "current-level-bytes", &queued, nullptr);
  if (queued > kMaxQueuedBytes) {
    // The network does not take what is produced: drop, and restart from a key frame.
    keyFrameRequested_ = true;
    std::lock_guard lock(mutex_);
    counters_.framesDropped++;
    return false;
  }

  auto* holder = new std::shared_ptr<const std::vector<uint8_t>>(image.buffer);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(image.buffer->data()), image.size(), 0, image.size(), holder,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<uint8_t>>*>(p); });
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (flow != GST_FLOW_OK) return false;
  std::lock_guard lock(mutex_);
  sent_.emplace_back(nowMs(), image.size());
  counters_.framesSent++;
  if (targetBits > 0 && bits > 2.5 * targetBits) counters_.hugeFramesSent++;
  return true;
}

}  // namespace td::rtc
