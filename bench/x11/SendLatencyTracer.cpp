// A GStreamer tracer for benchmarks: when each video frame leaves the host for the network, and
// how long after its capture. Loaded only on request, into any GStreamer process:
//
//   GST_PLUGIN_PATH=build/lib/gst-bench GST_TRACERS=tdsendlatency TD_SEND_LATENCY_LOG=FILE tdhost ...
//
// At an RTP payloader's source pad it notes, per SSRC and RTP time stamp, the frame's capture time
// (the buffer's PTS plus the element's base time: the host stamps each frame with the capture time
// on the pipeline's clock, which is CLOCK_MONOTONIC). At the pad that feeds a "nicesink" (the ICE
// transport, after SRTP, whose RTP header stays readable) it watches for the packet with the
// marker bit, the last of a frame, and writes one line per frame:
//
//   frame SENT_NS CAPTURE_NS RTP     (CLOCK_MONOTONIC nanoseconds; RTP: the frame's RTP time stamp
//                                     as sent, which a viewer sees again, e.g. in
//                                     requestVideoFrameCallback's metadata)
//
// Retransmissions and RTCP are left out. Costs nothing when not loaded; when loaded, a type check
// per pad push.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Entry {
  guint32 ssrc = 0;
  guint32 rtpTime = 0;
  gint64 captureNs = -1;
  bool sent = false;
};

struct State {
  std::mutex mutex;
  Entry ring[256];
  unsigned next = 0;
  FILE* out = nullptr;
  GType niceSink = 0;
};

State& state() {
  static State s;
  return s;
}

gint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return gint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool feedsNiceSink(GstPad* pad) {
  State& s = state();
  GstPad* peer = GST_PAD_PEER(pad);
  if (!peer) return false;
  GstObject* parent = GST_OBJECT_PARENT(peer);
  if (!parent) return false;
  if (!s.niceSink) s.niceSink = g_type_from_name("GstNiceSink");  // known once libnice's plugin is loaded
  return s.niceSink && G_OBJECT_TYPE(parent) == s.niceSink;
}

void onPayloaded(GstElement* payloader, GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  guint32 ssrc = gst_rtp_buffer_get_ssrc(&rtp), rtpTime = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  gint64 capture = gint64(GST_BUFFER_PTS(buffer) + gst_element_get_base_time(payloader));
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  unsigned last = (s.next + 255) % 256;
  if (s.ring[last].captureNs >= 0 && s.ring[last].ssrc == ssrc && s.ring[last].rtpTime == rtpTime) return;
  s.ring[s.next] = Entry{ssrc, rtpTime, capture, false};
  s.next = (s.next + 1) % 256;
}

void onTransport(GstBuffer* buffer) {
  guint8 h[12];
  if (gst_buffer_extract(buffer, 0, h, sizeof h) != sizeof h) return;
  if ((h[0] & 0xc0) != 0x80 || !(h[1] & 0x80)) return;  // not RTP version 2, or not a frame's last packet
  if (h[1] >= 192 && h[1] <= 223) return;               // RTCP (200..204 land here with the marker bit)
  guint32 rtpTime = (guint32(h[4]) << 24) | (guint32(h[5]) << 16) | (guint32(h[6]) << 8) | h[7];
  guint32 ssrc = (guint32(h[8]) << 24) | (guint32(h[9]) << 16) | (guint32(h[10]) << 8) | h[11];
  gint64 now = monotonicNs();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& e : s.ring) {
    if (e.captureNs < 0 || e.ssrc != ssrc || e.rtpTime != rtpTime) continue;
    if (e.sent) return;  // a retransmission
    e.sent = true;
    std::fprintf(s.out, "frame %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %u\n", now, e.captureNs, unsigned(rtpTime));
    return;
  }
}

void onPush(GstPad* pad, GstBuffer* buffer) {
  GstObject* parent = GST_OBJECT_PARENT(pad);
  if (parent && GST_PAD_IS_SRC(pad) && GST_IS_RTP_BASE_PAYLOAD(parent)) {
    onPayloaded(GST_ELEMENT(parent), buffer);
  } else if (feedsNiceSink(pad)) {
    onTransport(buffer);
  }
}

void padPushPre(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) { onPush(pad, buffer); }

void padPushListPre(GObject*, GstClockTime, GstPad* pad, GstBufferList* list) {
  guint n = gst_buffer_list_length(list);
  for (guint i = 0; i < n; ++i) onPush(pad, gst_buffer_list_get(list, i));
}

}  // namespace

G_BEGIN_DECLS
#define TD_TYPE_SEND_LATENCY_TRACER (td_send_latency_tracer_get_type())
G_DECLARE_FINAL_TYPE(TdSendLatencyTracer, td_send_latency_tracer, TD, SEND_LATENCY_TRACER, GstTracer)
G_END_DECLS

struct _TdSendLatencyTracer {
  GstTracer parent;
};

G_DEFINE_TYPE(TdSendLatencyTracer, td_send_latency_tracer, GST_TYPE_TRACER)

static void td_send_latency_tracer_class_init(TdSendLatencyTracerClass*) {}

static void td_send_latency_tracer_init(TdSendLatencyTracer* self) {
  State& s = state();
  const char* path = std::getenv("TD_SEND_LATENCY_LOG");
  s.out = path && *path ? std::fopen(path, "a") : nullptr;
  if (!s.out) s.out = stderr;
  setvbuf(s.out, nullptr, _IOLBF, 0);
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-pre", G_CALLBACK(padPushPre));
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-list-pre", G_CALLBACK(padPushListPre));
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_tracer_register(plugin, "tdsendlatency", TD_TYPE_SEND_LATENCY_TRACER);
}

#define PACKAGE "tarn-desktop-bench"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tdsendlatency, "Capture-to-sent time of video frames",
                  plugin_init, "1.0", "Proprietary", "tarn-desktop-bench", "tarn-desktop")
