/*
 * Takes the encoded frames of one encoder group, stamps them with pipeline time and pushes them
 * into an appsrc branch that attach() builds. REMB, loss reports and parameter changes update the
 * rate state under mutex_, then replace() asks SharedEncoders to place the stream again, which
 * calls back into groupKey() to choose the tier. sendEncoded() is the other end: it filters out
 * frames this viewer cannot use, and records a backlog that the next groupKey() call turns into a
 * lower tier. Since the placement calls lock mutex_ again, it has to be released before them.
 */
#include "webrtc/gst/VideoSendStream.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "webrtc/gst/PlayoutDelayExtension.h"
#include "webrtc/gst/SharedEncoders.h"

namespace td::rtc {

namespace {

// Used in the group key when the sender parameters set no maxFramerate.
constexpr double kDefaultMaxFps = 60;
constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;  // appsrc backlog at which frames are dropped
// A target this much above a higher tier's floor, for this long, moves the stream up.
constexpr double kTierUpMargin = 1.15;
constexpr int64_t kTierUpAfterMs = 2000;
// A backlog in appsrc keeps the stream one tier lower for this long.
constexpr int64_t kBacklogPenaltyMs = 5000;

// A steady clock, so that changes of the system time do not disturb the tier timers and the
// one-second send window.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GStreamer's profile and level names for an H.264 "profile-level-id".
void h264ProfileLevel(const VideoCodecInfo& codec, std::string& profile, std::string& level) {
  // These defaults stay when the parameter is absent, is not six characters long or does not parse
  // as hex.
  profile = "constrained-baseline";
  level = "3.1";
  auto it = codec.parameters.find("profile-level-id");
  if (it == codec.parameters.end() || it->second.size() != 6) return;
  unsigned value = 0;
  if (std::sscanf(it->second.c_str(), "%x", &value) != 1) return;
  // For "42e01f" this gives idc 0x42, iop 0xe0 and lvl 31: bit 0x40 of iop is set, so the result
  // is "constrained-baseline" and level "3.1". An idc not listed below keeps the default profile
  // but still takes its level from the string.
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
  // Level 11 with the 0x10 bit means level 1b, except for High (0x64). Other levels are ten times
  // their name: 40 becomes "4", 31 becomes "3.1", and 52, cut to 51 above, becomes "5.1".
  if (lvl == 11 && (iop & 0x10) && idc != 0x64) {
    level = "1b";
  } else if (lvl % 10 == 0) {
    level = std::to_string(lvl / 10);
  } else {
    level = std::to_string(lvl / 10) + "." + std::to_string(lvl % 10);
  }
}

}  // namespace

VideoSendStream::VideoSendStream(std::shared_ptr<VideoEncoderFactory> encoders, std::shared_ptr<SharedEncoders> shared,
                                 uint32_t ssrc)
    : encoders_(std::move(encoders)), shared_(std::move(shared)), ssrc_(ssrc) {
  // There is exactly one encoding from here on: setParameters() refuses any other count, so the
  // other methods read front() without a check.
  parameters_.encodings.push_back({});
}

VideoSendStream::~VideoSendStream() {
  // Releases the reference attach() took for this object; the pipeline holds its own.
  if (appsrc_) gst_object_unref(appsrc_);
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
    // The answered value goes into a copy used for the caps only. codec_ keeps the codec as passed
    // in, and groupKey() takes the profile family from that.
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
    // Elements fresh from the factory have floating references; sinking and then dropping them
    // frees those that were created.
    for (auto* e : {src, pay, filter})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_caps_unref(srcCaps);
    *error = std::string("missing GStreamer element for ") + payloaderName;
    return false;
  }
  // Never blocks, so one slow viewer does not hold up the group's encoder thread. The limit is
  // twice kMaxQueuedBytes because sendEncoded() does the dropping itself, at the lower mark.
  g_object_set(src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes",
               guint64(kMaxQueuedBytes * 2), nullptr);
  gst_caps_unref(srcCaps);
  g_object_set(pay, "pt", guint(payloadType), "ssrc", guint(ssrc_), nullptr);
  guint mtu = 0;
  g_object_get(pay, "mtu", &mtu, nullptr);
  if (name == "H264") {
    // -1 repeats SPS and PPS with every IDR frame, so a viewer can start decoding at any of them.
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  } else {
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
  }
  // Needs both a negotiated id and a delay to announce. The id is set before the payloader gets
  // the extension, which is written into the packets under that id.
  if (playoutDelayId > 0 && playoutDelay) {
    GstRTPHeaderExtension* ext = makePlayoutDelayExtension(playoutDelay->first, playoutDelay->second);
    gst_object_ref_sink(ext);
    gst_rtp_header_extension_set_id(ext, guint(playoutDelayId));
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  // The payload type here has to match the payloader's "pt", or the two elements cannot agree on
  // caps.
  GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                         G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, payloadType,
                                         "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                                         "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                                         TRUE, nullptr);
  g_object_set(filter, "caps", rtpCaps, nullptr);
  gst_caps_unref(rtpCaps);

  gst_bin_add_many(pipeline, src, pay, filter, nullptr);
  GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
  // The filter's source pad is linked to the given sink pad only after the three elements are
  // linked to each other.
  bool linked = gst_element_link_many(src, pay, filter, nullptr) && gst_pad_link(filterSrc, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(filterSrc);
  if (!linked) {
    gst_element_set_state(src, GST_STATE_NULL);
    // The bin took over the floating references, so removing the elements also releases them. None
    // of this object's fields has been set yet.
    gst_bin_remove_many(pipeline, src, pay, filter, nullptr);
    *error = "could not link the video branch";
    return false;
  }
  GstPad* paySink = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(paySink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, upstreamProbe, this, nullptr);
  gst_object_unref(paySink);
  // Started from the downstream end, so that the payloader and filter are ready before appsrc
  // begins to push.
  for (auto* e : {filter, pay, src}) gst_element_sync_state_with_parent(e);

  codec_ = codec;
  if (mtu > 0) packetBytes_ = mtu;
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  baseTime_ = gst_element_get_base_time(GST_ELEMENT(pipeline));
  // Set last: replace() and groupKey() check this flag first, so the codec, appsrc and base time
  // are in place before a group can send frames.
  attached_ = true;
  // Has an effect only if the stream is already connected; otherwise groupKey() gives nothing and
  // setConnected() does the placing later.
  replace();
  return true;
}

// Turns the payloader's upstream key-frame events into a request to the encoder group. They are
// dropped here because appsrc has no encoder behind it to answer them; other events pass.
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
  {
    std::lock_guard lock(mutex_);
    if (connected == connected_) return;
    connected_ = connected;
    if (!connected) return;  // keeps its place (and takes nothing) until it is connected again or stops
    waitingForKey_ = true;
  }
  replace();
  // Has to follow replace(), since a request from a stream without a group is ignored. It is
  // needed for a stream that kept its place: place() returns early on an unchanged key, so nothing
  // else would ask for the key frame.
  requestKeyFrame();
}

void VideoSendStream::requestKeyFrame() {
  if (shared_) shared_->requestKeyFrame(this);
}

// Joins, moves to or leaves the group that fits now.
void VideoSendStream::replace() {
  if (!shared_) return;
  if (!attached_) return;
  // Requires that a shared_ptr owns this object and that mutex_ is not held.
  shared_->place(shared_from_this());
}

// More than a getter: each call may move tier_ or its timer. SharedEncoders calls it while holding
// its own mutex, also from its periodic recheck, which lets the wait for a higher tier run out
// even when no feedback arrives.
std::optional<EncoderGroupKey> VideoSendStream::groupKey() {
  const int64_t now = nowMs();
  std::lock_guard lock(mutex_);
  if (!connected_ || stopped_ || !attached_) return std::nullopt;
  // The tier: down at once when the target falls below the tier's floor (or a backlog showed the
  // network cannot take it), up when the target has been clearly above a higher tier's floor for
  // a while.
  const int64_t target = targetLocked(now);
  // Higher tier numbers stand for lower bit rates, so std::max picks the lower rate of the two.
  int wanted = EncoderGroup::tierOf(target);
  if (backlogUntilMs_ > now) wanted = std::max(wanted, backlogTier_);
  if (wanted > tier_) {
    tier_ = wanted;
    upSinceMs_ = -1;
  } else if (wanted < tier_) {
    // Compares with the floor of the tier just above. With a floor of 1,000,000 bit/s the target
    // must stay at about 1,150,000 or more for 2000 ms; one call that finds it below that restarts
    // the wait.
    const bool clearly = double(target) >= kTierUpMargin * double(EncoderGroup::kTierFloorsBps[tier_ - 1]);
    if (!clearly) {
      upSinceMs_ = -1;
    } else if (upSinceMs_ < 0) {
      upSinceMs_ = now;
    } else if (now - upSinceMs_ >= kTierUpAfterMs) {
      // Goes straight to the wanted tier, which can be several steps up.
      tier_ = wanted;
      upSinceMs_ = -1;
    }
  } else {
    upSinceMs_ = -1;
  }
  EncoderGroupKey key;
  key.codec = upper(codec_.name);
  if (key.codec == "H264") {
    auto it = codec_.parameters.find("profile-level-id");
    if (it != codec_.parameters.end() && it->second.size() == 6) {
      // Only the first two hex digits count: "42e01f" and "42001f" both give "42". Lower case
      // keeps "4D" and "4d" in one group.
      key.family = it->second.substr(0, 2);
      for (auto& c : key.family) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  const auto& e = parameters_.encodings.front();
  // Rounded to a whole number, so 29.97 and 30 share a group.
  key.fps = int((e.maxFramerate ? *e.maxFramerate : kDefaultMaxFps) + 0.5);
  key.tier = tier_;
  return key;
}

int64_t VideoSendStream::targetLocked(int64_t now) const {
  const auto& e = parameters_.encodings.front();
  // The video takes what the retransmissions of the last second left of the estimate.
  int64_t estimate = estimator_.estimate(now);
  // Retransmissions reduce the video's target by at most the kShare part of the estimate, however
  // much they spent.
  estimate -= std::min(retransmissions_.spentBps(now), int64_t(RetransmissionBudget::kShare * double(estimate)));
  return e.maxBitrateBps ? std::min(estimate, *e.maxBitrateBps) : estimate;
}

int64_t VideoSendStream::targetBitrate(int64_t now) const {
  std::lock_guard lock(mutex_);
  return targetLocked(now);
}

int64_t VideoSendStream::maxBitrate() const {
  std::lock_guard lock(mutex_);
  const auto& e = parameters_.encodings.front();
  // Without a cap from the sender, the estimator's upper bound is the limit.
  return e.maxBitrateBps ? *e.maxBitrateBps : estimator_.maxBps();
}

DegradationPreference VideoSendStream::degradationPreference() const {
  std::lock_guard lock(mutex_);
  return parameters_.degradationPreference;
}

RtpParameters VideoSendStream::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

bool VideoSendStream::setParameters(const RtpParameters& parameters) {
  if (parameters.encodings.size() != 1) return false;
  const auto& e = parameters.encodings.front();
  // Written as !(x > 0) so that NaN is refused too. A refusal leaves the earlier parameters in
  // force.
  if ((e.maxBitrateBps && *e.maxBitrateBps <= 0) || (e.maxFramerate && !(*e.maxFramerate > 0))) return false;
  {
    std::lock_guard lock(mutex_);
    parameters_ = parameters;
  }
  // A new cap can change the tier and a new frame rate changes the key, so the stream may have to
  // move.
  replace();
  return true;
}

void VideoSendStream::setBitrateBounds(int64_t minBps, int64_t startBps, int64_t maxBps) {
  {
    std::lock_guard lock(mutex_);
    estimator_.setBounds(minBps, startBps, maxBps);
  }
  replace();
}

void VideoSendStream::onRemb(int64_t bps) {
  {
    std::lock_guard lock(mutex_);
    int64_t now = nowMs();
    // The estimator also gets the rate really sent over the last second, next to the figure the
    // viewer reported.
    estimator_.onRemb(bps, now, sendRateLocked(now));
  }
  replace();
}

// Needs mutex_ held. Drops entries older than 1000 ms and sums the rest, so bytes times 8 is bits
// per second: 25 frames of 5,000 bytes give 1,000,000.
int64_t VideoSendStream::sendRateLocked(int64_t now) {
  while (!sent_.empty() && now - sent_.front().first > 1000) sent_.pop_front();
  size_t bytes = 0;
  for (auto& [ms, n] : sent_) bytes += n;
  return int64_t(bytes) * 8;
}

void VideoSendStream::onLoss(double fractionLost) {
  {
    std::lock_guard lock(mutex_);
    estimator_.onLoss(fractionLost, nowMs());
  }
  replace();
}

int64_t VideoSendStream::availableBitrate() const {
  std::lock_guard lock(mutex_);
  return estimator_.estimate(nowMs());
}

bool VideoSendStream::allowRetransmission() {
  const int64_t now = nowMs();
  std::lock_guard lock(mutex_);
  // Charges a full packet whatever the size of the one asked for, against the whole estimate
  // rather than the video's target.
  return retransmissions_.take(packetBytes_, now, estimator_.estimate(now));
}

void VideoSendStream::addStats(std::map<std::string, StatsValue>& values) const {
  std::lock_guard lock(mutex_);
  // The frame and group values date from the last frame accepted from the group, not from the
  // moment of the call.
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
  // Which shared encoder feeds this stream, and how many viewers it feeds.
  values["encoderGroup"] = int64_t(c.groupId);
  values["encoderGroupSize"] = int64_t(c.groupSize);
  // Retransmission requests answered and dropped for want of budget.
  values["retransmissionsGranted"] = retransmissions_.granted();
  values["retransmissionsDenied"] = retransmissions_.denied();
}

void VideoSendStream::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set before leaving: a placement that comes later gets no key from groupKey(), and one that
    // came earlier is undone by leave(). Frames still on their way are refused by sendEncoded().
    stopped_ = true;
  }
  if (shared_) shared_->leave(this);
}

void VideoSendStream::joinedGroup(uint64_t id) {
  std::lock_guard lock(mutex_);
  groupId_ = id;
  waitingForKey_ = true;
}

void VideoSendStream::sendEncoded(const EncodedImage& image, const EncodedFrameInfo& info) {
  if (!image.buffer || image.buffer->empty() || !appsrc_) return;
  const bool key = image.frameType == VideoFrameType::Key;
  const int64_t now = nowMs();
  GstClockTime pts;
  double targetBits;
  {
    std::lock_guard lock(mutex_);
    // The id check discards frames that a former group had under way when the stream moved.
    if (stopped_ || !connected_ || info.groupId != groupId_) return;
    // Counted before the checks below, so framesEncoded includes frames this viewer then skips;
    // framesSent counts only those appsrc accepted.
    counters_.framesEncoded++;
    if (key) counters_.keyFramesEncoded++;
    counters_.totalEncodeTime += info.encodeSeconds;
    counters_.frameWidth = image.encodedWidth;
    counters_.frameHeight = image.encodedHeight;
    counters_.targetBitrate = info.targetBps;
    counters_.fpsLimit = info.fpsLimit;
    counters_.encoderImplementation = info.implementation;
    counters_.groupId = info.groupId;
    counters_.groupSize = info.groupSize;
    const auto& e = parameters_.encodings.front();
    counters_.bandwidthLimited =
        estimator_.hasFeedback() && info.targetBps < (e.maxBitrateBps ? *e.maxBitrateBps : estimator_.maxBps());
    // The average budget of one frame: 3,000,000 bit/s at 30 fps gives 100,000 bits. The last line
    // of this method counts a frame as huge above 2.5 times that, here 31,250 bytes. An unknown
    // frame rate gives 0, which turns the count off.
    targetBits = info.fpsLimit > 0 ? double(info.targetBps) / info.fpsLimit : 0;
    // A stream that joined or lost a frame can only continue from a key frame.
    if (key) waitingForKey_ = false;
    if (waitingForKey_) {
      counters_.framesDropped++;
      return;
    }
    // The buffer time: the capture time on the pipeline's clock, strictly increasing.
    pts = GstClockTime(info.captureNs) > baseTime_ ? GstClockTime(info.captureNs) - baseTime_ : 0;
    if (lastPts_ != GST_CLOCK_TIME_NONE && pts <= lastPts_) pts = lastPts_ + 1;
  }

  guint64 queued = 0;
  g_object_get(appsrc_, "current-level-bytes", &queued, nullptr);
  if (queued > kMaxQueuedBytes) {
    // This viewer's network does not take what is produced: drop for this viewer alone, continue
    // from a key frame, and go a tier lower for a while.
    {
      std::lock_guard lock(mutex_);
      counters_.framesDropped++;
      waitingForKey_ = true;
      // The tier is chosen once per penalty. More drops during it extend the time but do not push
      // the stream down further. The move itself waits for the next groupKey() call: this runs on
      // the group's encoder thread, where place() must not be called because it may join that
      // thread.
      if (backlogUntilMs_ <= now) backlogTier_ = std::min(tier_ + 1, EncoderGroup::kTierCount - 1);
      backlogUntilMs_ = now + kBacklogPenaltyMs;
    }
    if (shared_) shared_->requestKeyFrame(this);
    return;
  }

  // The bytes are wrapped, not copied. This heap-held shared_ptr keeps them alive until GStreamer
  // frees the buffer, and the memory is marked read-only because other members of the group use
  // the same image.
  auto* holder = new std::shared_ptr<const std::vector<uint8_t>>(image.buffer);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(image.buffer->data()), image.size(), 0, image.size(), holder,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<uint8_t>>*>(p); });
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // Takes over the buffer whatever the result, so there is nothing to free on failure. A failed
  // push leaves lastPts_, the send window and framesSent as they were.
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (flow != GST_FLOW_OK) return;
  const double bits = double(image.size()) * 8;
  std::lock_guard lock(mutex_);
  lastPts_ = pts;
  sent_.emplace_back(now, image.size());
  counters_.framesSent++;
  if (targetBits > 0 && bits > 2.5 * targetBits) counters_.hugeFramesSent++;
}

}  // namespace td::rtc
