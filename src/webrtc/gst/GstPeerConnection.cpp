/*
 * Runs one webrtcbin, alone in its own pipeline, as a peer connection that sends at most one video
 * stream and carries data channels. Work passes between three places: webrtcbin's threads answer
 * promises and emit signals, a per-connection TaskThread runs the user's callbacks, and one
 * process-wide reaper thread stops pipelines. Signal handlers, probes and queued tasks hold weak
 * references, so they may outlive the connection. The usual order is create, addTransceiver or
 * createDataChannel, createOffer (which starts the pipeline), setLocalDescription, then
 * setRemoteDescription, whose answer makes attachVideo build the video branch. mutex_ guards the
 * shared fields; attachMutex_ keeps close() from overtaking an attach in progress.
 */
#include "webrtc/gst/GstPeerConnection.h"

#include <gst/sdp/sdp.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "webrtc/gst/PlayoutDelayExtension.h"
#include "webrtc/gst/RtcpFeedback.h"
#include "webrtc/gst/Runtime.h"

namespace td::rtc {

namespace {

using Weak = std::weak_ptr<GstPeerConnection>;
// Has the signature of a GClosureNotify: GLib calls it when a handler is disconnected or its
// object is finalized, which is when the handler's own Weak is no longer needed.
void deleteWeak(gpointer p, GClosure*) { delete static_cast<Weak*>(p); }

// The id handed to the transceiver when a playout delay is forced. The answer's own id is read
// back in attachVideo, so sending doesn't assume that this one was kept.
constexpr int kPlayoutDelayExtensionId = 5;
// How long a closed connection keeps running so that its data channels' closes reach the peer.
constexpr auto kChannelCloseGrace = std::chrono::milliseconds(100);

// The layer's teardown thread: pipelines go to NULL here, never on a streaming thread.
TaskThread& reaper() {
  // Created on first use and never deleted, so no destructor runs for it at process exit while a
  // teardown may still be in progress.
  static auto* thread = new TaskThread("tdrtc.reaper");
  return *thread;
}

// An empty result means success, so an error that carries no message must still give some text;
// hence "unknown error".
std::string replyError(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return "";
  GError* error = nullptr;
  // gst_structure_get hands out a copy of a boxed value, which is why the GError is freed below
  // although the reply keeps its own.
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

using Reply = std::function<void(const GstStructure* reply, const std::string& error)>;

// A promise whose answer (or interruption) is handed to fn on the thread that replies.
GstPromise* makePromise(Reply fn) {
  // The promise owns the heap copy of fn and deletes it through the last argument when the promise
  // itself is freed. The reply structure belongs to the promise too, so fn must take what it needs
  // before returning and must not keep the pointer.
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto& fn = *static_cast<Reply*>(data);
        // The change function runs once the promise has left the pending state, so this wait
        // returns at once and only fetches the result. Interrupted and expired promises both take
        // this branch, so fn gets an error instead of silence.
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          fn(nullptr, "operation interrupted");
          return;
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        fn(reply, replyError(reply));
      },
      new Reply(std::move(fn)), [](gpointer data) { delete static_cast<Reply*>(data); });
}

PeerConnectionState mapState(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    // NEW, and any value a later GStreamer might add, is reported as New.
    default: return PeerConnectionState::New;
  }
}

// Parses SDP text strictly enough that garbage is refused before it reaches webrtcbin.
GstSDPMessage* parseSdp(const std::string& text, std::string* error) {
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  if (text.rfind("v=0", 0) != 0) {
    *error = "invalid SDP: does not start with v=0";
    return nullptr;
  }
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  // The parser can accept text that describes nothing, so a message without media sections is
  // refused as well. Each failure path frees msg; on success the caller owns it.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    *error = "invalid SDP: no media sections";
    return nullptr;
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    // A section needs a media type, a protocol and at least one format, because attachVideo later
    // picks the codec by walking the formats.
    if (!gst_sdp_media_get_media(media) || !gst_sdp_media_get_proto(media) || gst_sdp_media_formats_len(media) == 0) {
      gst_sdp_message_free(msg);
      *error = "invalid SDP: malformed media section " + std::to_string(i);
      return nullptr;
    }
  }
  return msg;
}

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
bool validCandidate(const std::string& text) {
  // Dropping the 10 characters of "candidate:" leaves the foundation as parts[0], so the component
  // is parts[1], the transport parts[2], the priority parts[3], the port parts[5] and the word
  // "typ" parts[6]. With the type after it, eight parts are the minimum; further attributes are
  // accepted unchecked.
  if (text.rfind("candidate:", 0) != 0) return false;
  std::istringstream in(text.substr(10));
  std::vector<std::string> parts;
  for (std::string p; in >> p;) parts.push_back(p);
  if (parts.size() < 8 || parts[6] != "typ") return false;
  // Ten digits are enough for the largest 32-bit number, 4294967295. Accepting digits alone also
  // rules out signs and stray text, so stoul below can't fail for want of a number.
  auto numeric = [](const std::string& s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!numeric(parts[1]) || !numeric(parts[3]) || !numeric(parts[5])) return false;
  std::string transport = parts[2];
  for (auto& c : transport) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (transport != "udp" && transport != "tcp") return false;
  return std::stoul(parts[5]) <= 65535;
}

// Turns GStreamer's field names into the style of WebRTC statistics: "bytes-sent" becomes
// "bytesSent" and "round-trip-time" becomes "roundTripTime". Separators are dropped, and several
// in a row count as one.
std::string camelCase(const char* name) {
  std::string out;
  bool up = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '-' || *p == '_') {
      up = true;
    } else {
      out += up ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
      up = false;
    }
  }
  return out;
}

// The switch has no default, so a compiler can warn when the enum gains a value; such a value
// gives "unknown" at run time.
const char* statsTypeName(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  return "unknown";
}

// Switching on the fundamental type lets registered enum types reach the G_TYPE_ENUM case. All
// integer widths become int64_t, so readers of the report test for a single integer type. nullopt
// means the field can't be represented, and convertStats leaves it out.
std::optional<StatsValue> convertValue(const GValue* value) {
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_INT: return int64_t(g_value_get_int(value));
    case G_TYPE_UINT: return int64_t(g_value_get_uint(value));
    case G_TYPE_INT64: return int64_t(g_value_get_int64(value));
    case G_TYPE_UINT64: return int64_t(g_value_get_uint64(value));
    case G_TYPE_LONG: return int64_t(g_value_get_long(value));
    case G_TYPE_ULONG: return int64_t(g_value_get_ulong(value));
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_FLOAT: return double(g_value_get_float(value));
    case G_TYPE_BOOLEAN: return bool(g_value_get_boolean(value));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(value);
      return std::string(s ? s : "");
    }
    case G_TYPE_ENUM: {
      GEnumValue* e = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(value))), g_value_get_enum(value));
      // The nick is the short name of an enum value, which stays readable in a report where the
      // bare number would not.
      if (e) return std::string(e->value_nick);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// webrtcbin keeps only the feedback types it knows; REMB ("goog-remb") is what tells a browser to
// send its receive-side estimate, which feeds the bandwidth estimator.
void offerRemb(GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    // The getter returns a const pointer, but the message belongs to the caller and is changed in
    // place.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      // The payload type is compared together with the space after it, so that "9 " doesn't match
      // a line starting with "96 ". For format 96, the search below stops at a value such as "96
      // H264/90000"; if there is none, rtpmap ends up null and the format is skipped.
      std::string pt = gst_sdp_media_get_format(media, f);
      const char* rtpmap = nullptr;
      for (guint a = 0; (rtpmap = gst_sdp_media_get_attribute_val_n(media, "rtpmap", a)); ++a)
        if (std::string(rtpmap).rfind(pt + " ", 0) == 0) break;
      // Retransmission and error-correction formats are passed over, because the bandwidth
      // feedback belongs to the codec they protect.
      if (!rtpmap || std::strstr(rtpmap, "rtx/") || std::strstr(rtpmap, "red/") || std::strstr(rtpmap, "ulpfec/")) continue;
      bool present = false;
      const char* fb = nullptr;
      // Looks for the exact value first, so a format that already offers REMB doesn't get a second
      // line.
      for (guint a = 0; (fb = gst_sdp_media_get_attribute_val_n(media, "rtcp-fb", a)); ++a)
        present = present || std::string(fb) == pt + " goog-remb";
      if (!present) gst_sdp_media_add_attribute(media, "rtcp-fb", (pt + " goog-remb").c_str());
    }
  }
}

// libnice asks the LAN's router for port mappings (UPnP IGD) by default: every agent would start
// discovery threads, HTTP servers and multicast searches of its own, and wait for them when it is
// torn down. Peers here reach each other directly, so the ICE agent never uses UPnP.
void disableUpnp(GstElement* webrtc) {
  // Each property is looked up before it is read or set, since GLib logs a warning for an unknown
  // one. If any link from webrtcbin to its ICE agent is absent, the method leaves the defaults
  // alone.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "ice-agent")) return;
  GObject* ice = nullptr;
  // g_object_get returns object properties with a new reference, so ice, and agent below, must
  // each be unreferenced here.
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  if (agent) g_object_unref(agent);
  g_object_unref(ice);
}

int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Teardowns run on the reaper in the order the connections closed.
void afterClosedConnectionsTornDown(std::function<void()> done) { reaper().post(std::move(done)); }

// Returns null if an element can't be created or the pipeline can't reach READY. The pipeline
// stays in READY until createOffer starts it, so transceivers and channels can be set up first.
std::shared_ptr<GstPeerConnection> GstPeerConnection::create(const PeerConnectionConfiguration& configuration,
                                                              std::shared_ptr<VideoEncoderFactory> encoders) {
  initialize();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    // Until it is in a bin, webrtcbin has only a floating reference; sinking it first and then
    // releasing it frees the element properly.
    if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  const char* bundle = configuration.bundlePolicy == BundlePolicy::MaxBundle   ? "max-bundle"
                       : configuration.bundlePolicy == BundlePolicy::MaxCompat ? "max-compat"
                                                                               : "balanced";
  // Sets the enum property from its text form, which avoids needing webrtcbin's enum type here.
  // Policies other than MaxBundle and MaxCompat give "balanced".
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", bundle);
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun:", 0) == 0) {
        g_object_set(webrtc, "stun-server", ("stun://" + url.substr(5)).c_str(), nullptr);
      }
    }
  }
  disableUpnp(webrtc);
  // The bin takes over webrtcbin's floating reference. The constructor therefore takes another one
  // of its own, which the destructor gives back.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  GstClock* clock = gst_system_clock_obtain();
  // Fixes the system clock as the pipeline's clock, so it isn't chosen again from the elements as
  // branches are added.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    // GStreamer requires an element to be in NULL before its last reference goes, even when the
    // change to READY failed.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return nullptr;
  }
  // Signals are connected in a second step because weak_from_this() gives an empty pointer until a
  // shared_ptr owns the object, which isn't yet so inside the constructor.
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection(std::move(encoders), pipeline, webrtc));
  pc->connectSignals();
  return pc;
}

GstPeerConnection::GstPeerConnection(std::shared_ptr<VideoEncoderFactory> encoders, GstElement* pipeline,
                                     GstElement* webrtc)
    : encoders_(std::move(encoders)),
      callbacks_(std::make_shared<TaskThread>("tdrtc.pc")),
      pipeline_(pipeline),
      webrtc_(GST_ELEMENT(gst_object_ref(webrtc))) {}

GstPeerConnection::~GstPeerConnection() {
  // close() comes first because it still posts to callbacks_. When it does its work only here,
  // weak_from_this() has already expired, so the Closed callback is not delivered; an owner that
  // wants it must call close() while still holding the connection. The teardown that close()
  // queues has its own references and doesn't depend on this object.
  close();
  callbacks_->stop();
  gst_object_unref(webrtc_);
  gst_object_unref(pipeline_);
}

void GstPeerConnection::connectSignals() {
  // Each handler gets a separate heap-allocated Weak, freed by deleteWeak along with that handler.
  // A signal may still arrive after the connection is gone, and lock() then fails instead of
  // reaching a dead object.
  auto weak = [this] { return new Weak(weak_from_this()); };
  std::lock_guard lock(mutex_);
  handlers_.push_back(g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(gstIceCandidate), weak(),
                                            deleteWeak, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(webrtc_, "notify::connection-state", G_CALLBACK(gstConnectionState), weak(),
                                            deleteWeak, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(webrtc_, "on-data-channel", G_CALLBACK(gstDataChannel), weak(),
                                            deleteWeak, GConnectFlags(0)));
}

bool GstPeerConnection::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void GstPeerConnection::post(std::function<void()> task) { callbacks_->post(std::move(task)); }

// Called by createOffer, so the pipeline starts with the first offer. playing_ is set before the
// state change so that two callers don't both start it. The change runs outside mutex_, since
// starting may set off signals whose handlers take the same mutex.
bool GstPeerConnection::ensurePlaying(std::string* error) {
  {
    std::lock_guard lock(mutex_);
    if (playing_) return true;
    playing_ = true;
  }
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "could not start the pipeline";
    return false;
  }
  return true;
}

// Returns null for a track that isn't a GstVideoTrack, for a closed connection and for a second
// video. Nothing is sent yet: the stream made here stays detached until attachVideo knows the
// answer's codec.
std::shared_ptr<RtpTransceiver> GstPeerConnection::addTransceiver(const std::shared_ptr<VideoTrack>& track,
                                                                  const TransceiverInit& init) {
  auto gstTrack = std::dynamic_pointer_cast<GstVideoTrack>(track);
  if (!gstTrack || isClosed()) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (video_) return nullptr;  // one video stream per connection
  }
  // Requesting a sink pad makes webrtcbin create the matching transceiver, which is then read from
  // the pad. A requested pad must be released as well as unreferenced, or webrtcbin would keep it.
  GstPad* pad = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!pad) return nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (!transceiver) {
    gst_element_release_request_pad(webrtc_, pad);
    gst_object_unref(pad);
    return nullptr;
  }
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  switch (init.direction) {
    case TransceiverDirection::SendRecv: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV; break;
    case TransceiverDirection::SendOnly: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY; break;
    case TransceiverDirection::RecvOnly: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY; break;
    case TransceiverDirection::Inactive: direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE; break;
  }
  // do-nack makes webrtcbin negotiate NACK and resend lost packets; watchRetransmissions later
  // limits how many requests get through.
  g_object_set(transceiver, "direction", direction, "do-nack", TRUE, nullptr);
  // The pad property isn't present in every GStreamer release, so it is looked up first. It takes
  // one stream id, so the first is used.
  if (!init.streamIds.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid"))
    g_object_set(pad, "msid", init.streamIds.front().c_str(), nullptr);

  // Zero marks an SSRC not yet drawn, so a random zero is drawn again and the stream never gets
  // it. The number is chosen here because the probes and the statistics match the stream by it.
  guint32 ssrc = 0;
  while (ssrc == 0) ssrc = g_random_int();
  auto stream = std::make_shared<VideoSendStream>(encoders_, gstTrack->gstSource()->encoders(), ssrc);
  std::vector<VideoCodecInfo> supported = encoders_ ? encoders_->supportedCodecs() : std::vector<VideoCodecInfo>{};
  // An id of 0 stands for no extension, here as in attachVideo.
  int playoutId = forcedPlayoutDelay() ? kPlayoutDelayExtensionId : 0;
  auto video = std::make_shared<GstRtpTransceiver>(transceiver, pad, stream, std::move(supported), playoutId);
  gst_object_unref(transceiver);
  gst_object_unref(pad);
  std::lock_guard lock(mutex_);
  video_ = video;
  source_ = gstTrack->gstSource();
  return video;
}

std::shared_ptr<DataChannel> GstPeerConnection::createDataChannel(const std::string& label, const DataChannelInit& init) {
  if (isClosed()) return nullptr;
  GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                            nullptr);
  // Optional settings are added only when the caller gave them; webrtcbin applies its own defaults
  // to absent fields.
  if (init.maxRetransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
  if (init.maxPacketLifeTime)
    gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
  if (init.negotiated) gst_structure_set(options, "negotiated", G_TYPE_BOOLEAN, TRUE, nullptr);
  if (init.id) gst_structure_set(options, "id", G_TYPE_INT, *init.id, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  // The signal returns its result through the last argument, with a reference the caller owns. The
  // wrapper takes its own, so this one is dropped right after.
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (!channel) return nullptr;
  auto wrapped = std::make_shared<GstDataChannel>(channel, callbacks_);
  gst_object_unref(channel);
  // Runs after make_shared for the same reason as connectSignals: the handlers need a weak pointer
  // to an object that is already shared.
  wrapped->connect();
  std::lock_guard lock(mutex_);
  // Keeps the wrapper alive for as long as the connection, even if the caller drops it, and lets
  // close() reach it.
  channels_.push_back(wrapped);
  return wrapped;
}

void GstPeerConnection::createOffer(std::function<void(std::optional<SessionDescription>, const std::string&)> done) {
  std::string error;
  if (isClosed()) error = "peer connection is closed";
  if (error.empty()) ensurePlaying(&error);
  if (!error.empty()) {
    // Early failures go through the callback thread like results do, so done never runs inside the
    // call to createOffer.
    post([done, error] { done(std::nullopt, error); });
    return;
  }
  // The promise captures the callback thread and not this, so an answer that arrives after the
  // connection is gone still has somewhere to go.
  auto callbacks = callbacks_;
  GstPromise* promise = makePromise([callbacks, done](const GstStructure* reply, const std::string& replyError) {
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply && replyError.empty())
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) {
      std::string error = replyError.empty() ? "no offer was created" : replyError;
      callbacks->post([done, error] { done(std::nullopt, error); });
      return;
    }
    // Changes only this copy of the offer. webrtcbin sees the added lines when the caller passes
    // the returned text to setLocalDescription.
    offerRemb(offer->sdp);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    SessionDescription description{SdpType::Offer, text};
    g_free(text);
    gst_webrtc_session_description_free(offer);
    callbacks->post([done, description] { done(description, ""); });
  });
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  // Gives up this method's reference only; webrtcbin holds its own until it has answered.
  gst_promise_unref(promise);
}

// A null result means that done has already been scheduled with the error, so callers just return.
// Otherwise the caller owns the description, which in turn owns the parsed SDP.
GstWebRTCSessionDescription* GstPeerConnection::toGst(const SessionDescription& description, const Completion& done) {
  std::string error;
  GstSDPMessage* sdp = nullptr;
  if (isClosed()) error = "peer connection is closed";
  if (error.empty()) sdp = parseSdp(description.sdp, &error);
  if (!sdp) {
    post([done, error] { done(error); });
    return nullptr;
  }
  // Every type other than Offer is passed on as an answer.
  auto type = description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  return gst_webrtc_session_description_new(type, sdp);
}

void GstPeerConnection::setLocalDescription(const SessionDescription& description, Completion done) {
  GstWebRTCSessionDescription* desc = toGst(description, done);
  if (!desc) return;
  auto callbacks = callbacks_;
  // An empty error string reports success. done is called without a check, so it must hold a
  // function.
  GstPromise* promise = makePromise([callbacks, done](const GstStructure*, const std::string& error) {
    callbacks->post([done, error] { done(error); });
  });
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

void GstPeerConnection::setRemoteDescription(const SessionDescription& description, Completion done) {
  GstWebRTCSessionDescription* desc = toGst(description, done);
  if (!desc) return;
  const bool answer = description.type == SdpType::Answer;
  auto callbacks = callbacks_;
  Weak weak = weak_from_this();
  GstPromise* promise = makePromise([callbacks, weak, done, answer](const GstStructure*, const std::string& error) {
    // The work moves to the callback thread so that building the video branch doesn't hold up the
    // webrtcbin thread that replied. An offer from the peer goes straight to done, because video
    // is attached only for an answer.
    callbacks->post([weak, done, error, answer] {
      std::string result = error;
      if (result.empty() && answer) {
        if (auto self = weak.lock()) {
          GstWebRTCSessionDescription* remote = nullptr;
          // Read back from webrtcbin because the description passed to the signal is freed when
          // setRemoteDescription returns, which may be before this task runs.
          g_object_get(self->webrtc_, "remote-description", &remote, nullptr);
          if (remote) {
            result = self->attachVideo(remote);
            gst_webrtc_session_description_free(remote);
          }
        }
      }
      done(result);
    });
  });
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

// Returns an empty string when there is nothing to do or the branch is in place, else the reason
// for failing. attachMutex_ is held throughout so that close() can wait for a half-built branch.
// It is taken before mutex_, and nothing here takes it while holding mutex_; keep that order to
// avoid a deadlock.
std::string GstPeerConnection::attachVideo(GstWebRTCSessionDescription* remote) {
  std::lock_guard attach(attachMutex_);
  std::shared_ptr<GstRtpTransceiver> video;
  PeerConnectionState state;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return "peer connection is closed";
    video = video_;
    state = state_;
  }
  // A later answer finds the stream attached and succeeds without building a second branch.
  if (!video || video->stream()->attached()) return "";
  // Starting at the largest value means that a transceiver without an m-line fails the range test
  // below and leaves media null.
  guint mline = G_MAXUINT;
  g_object_get(video->gstTransceiver(), "mlineindex", &mline, nullptr);
  const GstSDPMedia* media = mline < gst_sdp_message_medias_len(remote->sdp) ? gst_sdp_message_get_media(remote->sdp, mline)
                                                                            : nullptr;
  if (!media) return "the answer has no video section";
  // In SDP, port 0 in an answer means that the section was refused.
  if (gst_sdp_media_get_port(media) == 0) return "the answer rejected the video";
  std::optional<VideoCodecInfo> codec;
  int pt = -1;
  // The answer's order decides, and the first format codecFor knows wins. If the formats are 97
  // and 96 and only 96 is known, pt is 97, then 96, and the loop ends with pt still naming the
  // chosen codec.
  for (guint i = 0; i < gst_sdp_media_formats_len(media) && !codec; ++i) {
    pt = std::atoi(gst_sdp_media_get_format(media, i));
    codec = video->codecFor(pt);
  }
  if (!codec) return "the answer has no codec in common";
  std::string answeredProfileLevelId;
  const std::string fmtpPrefix = std::to_string(pt) + " ";
  const char* fmtp = nullptr;
  for (guint i = 0; (fmtp = gst_sdp_media_get_attribute_val_n(media, "fmtp", i)); ++i) {
    std::string value = fmtp;
    if (value.rfind(fmtpPrefix, 0) != 0) continue;
    auto at = value.find("profile-level-id=");
    // "profile-level-id=" is 17 characters long and the value has 6 hex digits. From "96
    // packetization-mode=1;profile-level-id=42e01f" with pt 96 this takes "42e01f". Without such a
    // parameter the string stays empty.
    if (at != std::string::npos) answeredProfileLevelId = value.substr(at + 17, 6);
  }
  int extensionId = 0;
  auto delay = forcedPlayoutDelay();
  if (delay) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::strcmp(a->key, "extmap") != 0 || !a->value) continue;
      std::string value = a->value;
      auto space = value.find(' ');
      if (space == std::string::npos) continue;
      std::string uri = value.substr(space + 1);
      // An extmap value is an id, perhaps with a direction such as "5/sendonly", then a space, the
      // URI and optional attributes. Cutting at the next space leaves the bare URI, and atoi stops
      // at the slash, giving 5.
      uri = uri.substr(0, uri.find(' '));
      if (uri == kPlayoutDelayUri) extensionId = std::atoi(value.c_str());
    }
    // One-byte RTP header extensions allow ids 1 to 14; anything else turns the extension off.
    if (extensionId < 1 || extensionId > 14) extensionId = 0;
  }
  std::string error;
  if (!video->stream()->attach(GST_BIN(pipeline_), video->sinkPad(), *codec, pt, answeredProfileLevelId, extensionId,
                               delay, &error))
    return error;
  watchRtcp();
  // The connection may have reached Connected before this branch existed, and setState doesn't
  // repeat a state it has already reported, so the stream is told here.
  if (state == PeerConnectionState::Connected) video->stream()->setConnected(true);
  return "";
}

void GstPeerConnection::watchRtcp() {
  {
    std::lock_guard lock(mutex_);
    if (rtcpWatched_) return;
    // Set before searching, so the probes are installed once even if attachVideo comes here again.
    rtcpWatched_ = true;
  }
  GstElement* rtpbin = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (!rtpbin && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    // Identified by factory name, because element names can differ. The GValue drops its reference
    // on reset, so the match needs one of its own to outlive the loop.
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) rtpbin = GST_ELEMENT(gst_object_ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!rtpbin) return;
  // The viewer's RTCP, decrypted, on its way into the RTP sessions.
  for (guint id = 0; id < 4; ++id) {
    // Covers sessions 0 to 3. Pads that don't exist are skipped; with bundled media one session
    // may carry everything.
    std::string name = "recv_rtcp_sink_" + std::to_string(id);
    GstPad* pad = gst_element_get_static_pad(rtpbin, name.c_str());
    if (!pad) continue;
    gulong probe = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                     rtcpProbe, new Weak(weak_from_this()), [](gpointer p) { delete static_cast<Weak*>(p); });
    std::lock_guard lock(mutex_);
    // The pad's reference moves into the list along with the probe id. close() takes both over,
    // and the reaper removes the probe and then releases the pad.
    rtcpProbes_.emplace_back(pad, probe);
  }
  gst_object_unref(rtpbin);
  watchRetransmissions();
}

// The viewer's retransmission requests reach rtprtxsend as upstream events on its source pad;
// those beyond the video stream's budget are dropped there.
void GstPeerConnection::watchRetransmissions() {
  // Searches nested bins too, since rtprtxsend needn't be a direct child of webrtcbin. The matches
  // are collected first, so the iterator is finished before pads are probed.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  std::vector<GstElement*> senders;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
      senders.push_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (GstElement* sender : senders) {
    GstPad* pad = gst_element_get_static_pad(sender, "src");
    gst_object_unref(sender);
    if (!pad) continue;
    gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, retransmissionProbe,
                                     new Weak(weak_from_this()), [](gpointer p) { delete static_cast<Weak*>(p); });
    std::lock_guard lock(mutex_);
    rtcpProbes_.emplace_back(pad, probe);
  }
}

// Lets every event pass unless it is a retransmission request for this stream and the stream
// refuses it. A dropped event never reaches rtprtxsend, so that packet isn't sent again.
GstPadProbeReturn GstPeerConnection::retransmissionProbe(GstPad*, GstPadProbeInfo* info, gpointer weak) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  std::shared_ptr<VideoSendStream> stream;
  {
    std::lock_guard lock(self->mutex_);
    if (self->video_) stream = self->video_->stream();
  }
  guint ssrc = 0;
  // The SSRC is compared before allowRetransmission is asked, so requests for other streams aren't
  // put to this stream's budget.
  if (!stream || !gst_structure_get_uint(s, "ssrc", &ssrc) || ssrc != stream->ssrc()) return GST_PAD_PROBE_OK;
  return stream->allowRetransmission() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Only observes: the RTCP goes on to the session unchanged. The counter goes up once per probe
// call, so a buffer list counts as one however many buffers it holds.
GstPadProbeReturn GstPeerConnection::rtcpProbe(GstPad*, GstPadProbeInfo* info, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return GST_PAD_PROBE_OK;
  self->rtcpReceived_.fetch_add(1, std::memory_order_relaxed);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    self->handleRtcp(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->handleRtcp(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void GstPeerConnection::handleRtcp(GstBuffer* buffer) {
  std::shared_ptr<VideoSendStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!video_) return;
    // Holding the stream by shared_ptr lets mutex_ be released before the calls into it, so the
    // stream's own locking never nests inside the connection's.
    stream = video_->stream();
  }
  // Loss and REMB are both optional, so one buffer may report either, both or neither.
  RtcpFeedback feedback = parseRtcpFeedback(buffer, stream->ssrc());
  if (feedback.fractionLost) stream->onLoss(*feedback.fractionLost);
  if (feedback.rembBps) stream->onRemb(*feedback.rembBps);
}

void GstPeerConnection::addIceCandidate(const IceCandidate& candidate, Completion done) {
  std::string text = candidate.candidate;
  // Accepts a line copied straight from SDP: "a=candidate:..." with a line end becomes the bare
  // "candidate:..." that validCandidate expects.
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string error;
  if (isClosed()) {
    error = "peer connection is closed";
  } else if (text.empty()) {
    // End of candidates: nothing to add.
  } else if (!validCandidate(text)) {
    error = "invalid ICE candidate";
  } else if (candidate.sdpMLineIndex < 0) {
    error = "invalid m-line index " + std::to_string(candidate.sdpMLineIndex);
  } else {
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc_, "remote-description", &remote, nullptr);
    if (remote) {
      // With two sections, indexes 0 and 1 pass and 2 is refused. Without a remote description
      // there is nothing to check against, and the candidate is passed on for webrtcbin to hold
      // until it has one.
      if (guint(candidate.sdpMLineIndex) >= gst_sdp_message_medias_len(remote->sdp))
        error = "no m-line " + std::to_string(candidate.sdpMLineIndex) + " in the remote description";
      gst_webrtc_session_description_free(remote);
    }
    if (error.empty()) g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(candidate.sdpMLineIndex), text.c_str());
  }
  // An empty error means that the candidate was handed over or that there was none to add. The
  // signal gives no reply, so it says nothing about whether the candidate works. An empty done is
  // allowed here.
  post([done, error] {
    if (done) done(error);
  });
}

void GstPeerConnection::setBitrate(int64_t minBps, int64_t startBps, int64_t maxBps) {
  std::shared_ptr<GstRtpTransceiver> video;
  {
    std::lock_guard lock(mutex_);
    video = video_;
  }
  // Bounds aren't stored by the connection, so a call made before addTransceiver has no effect.
  if (video) video->stream()->setBitrateBounds(minBps, startBps, maxBps);
}

void GstPeerConnection::getStats(std::function<void(const StatsReport&)> done) {
  if (isClosed()) {
    post([done] { done({}); });
    return;
  }
  auto callbacks = callbacks_;
  Weak weak = weak_from_this();
  // The error text is ignored on purpose of the flow: convertStats accepts a null reply and still
  // adds what the stream itself knows. If the connection has gone by then, done gets an empty
  // report.
  GstPromise* promise = makePromise([callbacks, weak, done](const GstStructure* reply, const std::string&) {
    StatsReport report;
    if (auto self = weak.lock()) report = self->convertStats(reply);
    callbacks->post([done, report = std::move(report)] { done(report); });
  });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

StatsReport GstPeerConnection::convertStats(const GstStructure* stats) {
  StatsReport report;
  if (stats) {
    // Each field of the reply is itself a structure describing one statistics object; fields of
    // other types are skipped.
    for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
      const GValue* value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
      if (!value || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
      const GstStructure* s = gst_value_get_structure(value);
      GstWebRTCStatsType type;
      if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
      StatsEntry entry;
      const char* id = gst_structure_get_string(s, "id");
      // The field's name stands in for a missing id, so each entry has a key. If two entries share
      // an id, the later one replaces the earlier.
      entry.id = id ? id : gst_structure_nth_field_name(stats, i);
      entry.type = statsTypeName(type);
      double timestamp = 0;
      // webrtcbin gives milliseconds as a double and the report uses whole microseconds: 1500.25
      // becomes 1500250.
      if (gst_structure_get_double(s, "timestamp", &timestamp)) entry.timestampUs = int64_t(timestamp * 1000);
      for (int f = 0; f < gst_structure_n_fields(s); ++f) {
        const char* name = gst_structure_nth_field_name(s, f);
        if (!std::strcmp(name, "type") || !std::strcmp(name, "id") || !std::strcmp(name, "timestamp")) continue;
        if (auto v = convertValue(gst_structure_get_value(s, name))) entry.values[camelCase(name)] = *v;
      }
      report[entry.id] = std::move(entry);
    }
  }

  std::shared_ptr<GstRtpTransceiver> video;
  PeerConnectionState state;
  {
    std::lock_guard lock(mutex_);
    video = video_;
    state = state_;
  }
  if (!video) return report;
  auto& stream = *video->stream();
  const int64_t now = steadyUs();

  // The outbound video entry: webrtcbin's counters for the stream's SSRC plus the encoder path's.
  StatsEntry* outbound = nullptr;
  for (auto& [id, entry] : report) {
    if (entry.type != "outbound-rtp") continue;
    auto ssrc = entry.values.find("ssrc");
    // An exact SSRC match ends the search, and the first outbound entry serves as a fallback. For
    // entries 111 and 222 with stream SSRC 222, outbound points to the first and then to the
    // second. The cast undoes the widening to int64_t made by convertValue.
    if (ssrc != entry.values.end() && std::holds_alternative<int64_t>(ssrc->second) &&
        uint32_t(std::get<int64_t>(ssrc->second)) == stream.ssrc()) {
      outbound = &entry;
      break;
    }
    if (!outbound) outbound = &entry;
  }
  if (!outbound && stream.attached()) {
    StatsEntry entry{"outbound-rtp-video", "outbound-rtp", now, {}};
    entry.values["ssrc"] = int64_t(stream.ssrc());
    // The pointer must refer to the entry stored in the report, because the local one disappears
    // at the end of this block.
    outbound = &(report[entry.id] = entry);
  }
  if (outbound) stream.addStats(outbound->values);

  if (state == PeerConnectionState::Connected) {
    StatsEntry* pair = nullptr;
    for (auto& [id, entry] : report)
      if (entry.type == "candidate-pair") {
        pair = &entry;
        break;
      }
    if (!pair) pair = &(report["candidate-pair"] = StatsEntry{"candidate-pair", "candidate-pair", now, {}});
    // While connected, the first candidate pair, or one made up when there is none, is marked as
    // the working one and gets the stream's bandwidth estimate. Values that webrtcbin gave under
    // these three names are overwritten.
    pair->values["nominated"] = true;
    pair->values["state"] = std::string("succeeded");
    pair->values["availableOutgoingBitrate"] = double(stream.availableBitrate());
  }
  return report;
}

// Repeated states are dropped and Closed is final. Once close() has begun, late signals with any
// other state are ignored, so the user sees no Connected after closing.
void GstPeerConnection::setState(PeerConnectionState state) {
  std::shared_ptr<GstRtpTransceiver> video;
  {
    std::lock_guard lock(mutex_);
    if (state_ == state || state_ == PeerConnectionState::Closed) return;
    if (closed_ && state != PeerConnectionState::Closed) return;
    state_ = state;
    video = video_;
  }
  // Called outside mutex_. Every state but Connected counts as not connected for the stream,
  // including a passing Disconnected.
  if (video) video->stream()->setConnected(state == PeerConnectionState::Connected);
  Weak weak = weak_from_this();
  // The task holds a weak pointer, so a queued report doesn't prolong the connection's life. The
  // callback is looked up when the task runs, not when it is queued.
  post([weak, state] {
    if (auto self = weak.lock())
      if (self->onConnectionStateChange) self->onConnectionStateChange(state);
  });
}

void GstPeerConnection::gstIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self || !candidate) return;
  IceCandidate c;
  c.candidate = candidate;
  // Puts outgoing candidates in the same form that addIceCandidate checks.
  if (c.candidate.rfind("a=", 0) == 0) c.candidate = c.candidate.substr(2);
  c.sdpMLineIndex = int(mline);
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc, "local-description", &local, nullptr);
  if (local) {
    // The signal gives only the m-line index, so the mid is looked up in the local description.
    // Without a description or a mid attribute, sdpMid keeps its initial value.
    if (mline < gst_sdp_message_medias_len(local->sdp)) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
      if (mid) c.sdpMid = mid;
    }
    gst_webrtc_session_description_free(local);
  }
  self->post([weak = self->weak_from_this(), c] {
    if (auto s = weak.lock())
      if (s->onIceCandidate) s->onIceCandidate(c);
  });
}

void GstPeerConnection::gstConnectionState(GObject* webrtc, GParamSpec*, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The notification carries no value, so the property is read now. It may have moved on since,
  // and two notifications can then read the same state; setState drops the repeat.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  self->setState(mapState(state));
}

void GstPeerConnection::gstDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self || !channel) return;
  // The signal only lends the channel, so unlike in createDataChannel there is no reference to
  // give back.
  auto wrapped = std::make_shared<GstDataChannel>(channel, self->callbacks_);
  wrapped->connect();
  {
    std::lock_guard lock(self->mutex_);
    self->channels_.push_back(wrapped);
  }
  // The task holds the wrapper strongly, so it exists when onDataChannel gets it.
  self->post([weak = self->weak_from_this(), wrapped] {
    if (auto s = weak.lock())
      if (s->onDataChannel) s->onDataChannel(wrapped);
  });
}

void GstPeerConnection::close() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::shared_ptr<GstRtpTransceiver> video;
  std::vector<gulong> handlers;
  std::vector<std::pair<GstPad*, gulong>> rtcpProbes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set before the wait on attachMutex_: an attach that starts later sees the flag and gives up,
    // and one already running is waited for. The second locked block can then collect all the
    // probes that attach installed. The flag also makes a second close() do nothing.
    closed_ = true;
  }
  { std::lock_guard attach(attachMutex_); }  // a branch being built is complete from here on
  {
    std::lock_guard lock(mutex_);
    channels = channels_;
    video = video_;
    handlers.swap(handlers_);
    rtcpProbes.swap(rtcpProbes_);
  }
  std::shared_ptr<VideoSendStream> stream = video ? video->stream() : nullptr;
  if (stream) stream->setConnected(false);
  // Called on a copy of the list with mutex_ released, so a channel's close can't block on or
  // re-enter the connection's lock.
  for (auto& channel : channels) channel->close();
  setStateClosed();

  // Teardown off the caller's thread: give the channel closes a moment to leave, then stop.
  auto* pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  auto* webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  // Each connection gets its own moment from the time it closed, so a crowd closing at once is
  // torn down one pipeline after the other without a wait between them.
  const auto stopAt = std::chrono::steady_clock::now() + kChannelCloseGrace;
  reaper().post([pipeline, webrtc, stream, handlers, rtcpProbes, stopAt] {
    // For connections closed at 0, 10 and 20 ms the deadlines are 100, 110 and 120 ms. If the
    // first teardown ends at 150 ms, the other two find their deadlines past and don't sleep.
    std::this_thread::sleep_until(stopAt);
    if (stream) stream->stop();
    for (auto [pad, id] : rtcpProbes) {
      // Removing the probe also frees its Weak, and it needs a live pad, so the pad is released
      // afterwards.
      gst_pad_remove_probe(pad, id);
      gst_object_unref(pad);
    }
    // Going to NULL waits for the streaming threads to finish, which would deadlock if one of them
    // made the call.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Signals can still fire during the stop; their handlers find the connection gone or already
    // Closed. Disconnecting frees each handler's Weak and must come before webrtc is released.
    for (gulong id : handlers) g_signal_handler_disconnect(webrtc, id);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
  });
}

// Reports Closed at once instead of waiting for the reaper. Unlike setState it leaves the stream
// alone, because close() has already told it that it is disconnected.
void GstPeerConnection::setStateClosed() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == PeerConnectionState::Closed) return;
    state_ = PeerConnectionState::Closed;
  }
  Weak weak = weak_from_this();
  post([weak] {
    if (auto self = weak.lock())
      if (self->onConnectionStateChange) self->onConnectionStateChange(PeerConnectionState::Closed);
  });
}

}  // namespace td::rtc
