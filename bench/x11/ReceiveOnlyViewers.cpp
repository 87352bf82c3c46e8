// Receive-only WebRTC viewers for the streaming bench: N viewers in one process, each with its own
// WebSocket to the host and its own webrtcbin that answers the host's offer and depayloads the
// video (rtph264depay or rtpvp8depay into a counting sink) but never decodes it, so that a viewer
// costs the machine almost nothing next to the host.
//
//   x11_receive_viewers PORT COUNT
//
// Prints "viewers connected N" once every viewer receives video, then every 500 ms one line
// "frames NS F0 K0 F1 K1 ..." with the monotonic time and, per viewer, the frames and key frames
// received so far. Ends on SIGINT/SIGTERM or when standard input closes.
//
// Threads: one signaling thread per viewer (socket reads, promise waits), joined at the end;
// webrtcbin's own threads count the frames into atomics; the main thread prints and watches
// standard input.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TDCore/Messages.h"

namespace {

// Shared by every thread: the signal handlers and the end of main set it, while readAll, run and
// main's loop look at it. Nothing sets it back to false.
std::atomic<bool> stopping{false};

// CLOCK_MONOTONIC is the clock the send latency tracer also stamps its lines with, so times from
// both logs can be compared on one machine.
int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A WebSocket client on a blocking TCP socket: masked text frames out, whole text frames in.
class WsClient {
 public:
  ~WsClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(request.data(), request.size())) return false;
    std::string head;
    char c;
    // Reads byte by byte so that nothing after the blank line is consumed: a frame the host sends
    // right behind its reply stays in the socket for receive().
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (read(fd_, &c, 1) != 1) return false;
      head += c;
    }
    // rfind with position 0 can only match at the start, so this is a prefix test for the 101
    // status.
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // Builds one final text frame (0x81) with the length in the shortest of three forms. 300 bytes
  // of text, for example, give the length bytes 0xFE 0x01 0x2C: the mask bit plus 126, then 300 in
  // two bytes, high byte first.
  bool send(const std::string& text) {
    std::vector<uint8_t> frame{0x81};
    const size_t n = text.size();
    if (n < 126) {
      frame.push_back(uint8_t(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(0x80 | 126);
      frame.push_back(uint8_t(n >> 8));
      frame.push_back(uint8_t(n));
    } else {
      frame.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    // The protocol requires a client to mask its payload. The key travels in the frame ahead of
    // the payload, and the host XORs with the same bytes to undo it.
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.insert(frame.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) frame.push_back(uint8_t(text[i]) ^ mask[i % 4]);
    // The signaling thread sends answers while webrtcbin's threads send candidates. The lock spans
    // the whole frame, as writeAll may need several calls and two frames must not interleave.
    std::lock_guard lock(writeMutex_);
    return writeAll(frame.data(), frame.size());
  }
  // The next text message, or nothing when the connection closed (or stopping was set).
  std::optional<std::string> receive() {
    // Collects the fragments of one message: a text frame without the final bit is kept, and
    // continuation frames (opcode 0) append until one carries that bit.
    std::string message;
    for (;;) {
      uint8_t head[2];
      if (!readAll(head, 2)) return std::nullopt;
      uint64_t length = head[1] & 0x7f;
      if (length == 126 || length == 127) {
        uint8_t ext[8];
        size_t k = length == 126 ? 2 : 8;
        if (!readAll(ext, k)) return std::nullopt;
        // The extended length replaces the marker value and is read high byte first: 0x01 0x2C
        // becomes 1 * 256 + 44 = 300.
        length = 0;
        for (size_t i = 0; i < k; ++i) length = (length << 8) | ext[i];
      }
      std::string payload(length, '\0');
      if (length && !readAll(payload.data(), length)) return std::nullopt;
      const int opcode = head[0] & 0x0f;
      if (opcode == 0x8) return std::nullopt;
      // Other frames, such as pings, have had their payload read already, so the stream stays
      // aligned on the next header. They are dropped without disturbing a message in progress.
      if (opcode == 0x1 || opcode == 0x0) message += payload;
      if ((head[0] & 0x80) && (opcode == 0x1 || opcode == 0x0)) return message;
    }
  }

 private:
  bool writeAll(const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
      // would end the process with all its viewers.
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= size_t(n);
    }
    return true;
  }
  bool readAll(void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 200 ms limit bounds how long a silent host can delay noticing the stop flag. A timeout
      // or an interrupted poll just tries again.
      int r = poll(&pfd, 1, 200);
      if (stopping) return false;
      if (r <= 0) continue;
      ssize_t n = read(fd_, p, size);
      if (n <= 0) return false;
      p += n;
      size -= size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  std::mutex writeMutex_;
};

class ReceiveOnlyViewer {
 public:
  std::atomic<int64_t> frames{0}, keyFrames{0};
  std::atomic<bool> receiving{false};

  explicit ReceiveOnlyViewer(int port) : port_(port) {}
  // The order matters: the thread uses the pipeline, so it is joined first, and it only ends once
  // its socket closes or the stop flag is set. The pipeline is then shut down while ws_ still
  // exists, because its callbacks send through it.
  ~ReceiveOnlyViewer() {
    if (thread_.joinable()) thread_.join();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  // The thread and the signal callbacks keep this pointer, so the viewer must not move in memory;
  // main holds each one by unique_ptr.
  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  void run() {
    if (!ws_.connect(port_)) {
      std::fprintf(stderr, "viewer: could not open the signaling WebSocket\n");
      return;
    }
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Handlers are connected before the pipeline plays and before any offer is applied, so no
    // candidate or pad is missed.
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    while (auto text = ws_.receive()) {
      auto message = td::JSON::decodeSignal(*text);
      if (!message) continue;
      if (message->type == "offer" && message->sdp) {
        answer(*message->sdp);
      } else if (message->type == "ice" && message->candidate) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(message->sdpMLineIndex.value_or(0)),
                              message->candidate->c_str());
      }
    }
    if (!stopping) std::fprintf(stderr, "viewer: signaling closed\n");
  }

  // Each step waits for its promise since the next one builds on it: the answer is created from
  // the applied offer, then set locally before it is sent.
  void answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    // The description takes over sdp, which is freed along with it below.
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
    // The reply belongs to the promise, so the answer is copied out before the promise is
    // released; that copy is freed at the end.
    if (const GstStructure* reply = gst_promise_get_reply(p))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    if (!answer) return;
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    td::SignalMessage reply;
    reply.type = "answer";
    reply.sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    if (auto json = td::JSON::encode(reply)) ws_.send(*json);
  }

  static void onCandidate(GstElement*, guint mline, gchar* candidate, ReceiveOnlyViewer* self) {
    td::SignalMessage m;
    m.type = "ice";
    m.candidate = candidate;
    m.sdpMLineIndex = int32_t(mline);
    if (auto json = td::JSON::encode(m)) self->ws_.send(*json);
  }

  static void onPad(GstElement*, GstPad* pad, ReceiveOnlyViewer* self) {
    // webrtcbin can also announce sink pads; only source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const char* encoding = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name") : nullptr;
    // The string belongs to the caps, so it is compared before they are released. Without caps or
    // with another encoding name, H.264 is assumed.
    const bool vp8 = encoding && std::string(encoding) == "VP8";
    if (caps) gst_caps_unref(caps);
    GstElement* depay = gst_element_factory_make(vp8 ? "rtpvp8depay" : "rtph264depay", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync, buffers count on arrival instead of waiting for their time stamps; without
    // async, adding the sink to a running pipeline waits for no preroll.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(onFrame), self);
    gst_bin_add_many(GST_BIN(self->pipeline_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // Downstream starts first, and the incoming pad is linked last, so the first packet finds both
    // elements running.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depaySink);
    gst_object_unref(depaySink);
  }

  // One buffer per access unit (the depayloader's output is aligned to whole frames).
  static void onFrame(GstElement*, GstBuffer* buffer, GstPad*, ReceiveOnlyViewer* self) {
    self->frames++;
    // Buffers that depend on earlier ones carry the delta flag; its absence marks a key frame.
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) self->keyFrames++;
    self->receiving = true;
  }

  const int port_;
  WsClient ws_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  gst_init(&argc, &argv);
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });

  std::vector<std::unique_ptr<ReceiveOnlyViewer>> viewers;
  for (int i = 0; i < count; ++i) {
    viewers.push_back(std::make_unique<ReceiveOnlyViewer>(port));
    viewers.back()->start();
  }
  bool announced = false;
  int64_t next = monotonicNs();
  while (!stopping) {
    // Wait for the next report, watching standard input: its end ends the viewers.
    next += 500'000'000;
    // The deadline is absolute, so time spent printing does not add up: after 3 ms of work the
    // wait is about 497 ms. The clamp matters because poll takes a negative timeout as forever.
    int waitMs = int(std::max<int64_t>(0, (next - monotonicNs()) / 1'000'000));
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, waitMs) > 0) {
      char c[64];
      if (read(STDIN_FILENO, c, sizeof c) <= 0) break;
      continue;
    }
    bool all = true;
    std::string line = "frames " + std::to_string(monotonicNs());
    for (auto& v : viewers) {
      all = all && v->receiving;
      line += " " + std::to_string(v->frames.load()) + " " + std::to_string(v->keyFrames.load());
    }
    if (all && !announced) {
      announced = true;
      std::printf("viewers connected %d\n", count);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // Needed when standard input ended the loop, as the flag is still false then. The destructors
  // join the viewers' threads, which leave their reads on seeing it.
  stopping = true;
  viewers.clear();
  return 0;
}
