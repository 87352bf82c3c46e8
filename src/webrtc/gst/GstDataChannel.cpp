/*
 * Wraps a GStreamer WebRTC data channel and turns its signals into callbacks run as tasks on
 * callbacks_. Signal handlers do no user work themselves: they copy what they need and post it.
 * Handlers and posted tasks hold only weak references, so neither keeps the object alive, and a
 * task that runs after its destruction does nothing. connect() has to follow construction once a
 * shared_ptr owns the object, since the weak references come from it.
 */
#include "webrtc/gst/GstDataChannel.h"

namespace td::rtc {

namespace {
using Weak = std::weak_ptr<GstDataChannel>;
// Called by GObject when a handler's closure goes away, for example on disconnect; frees the weak
// pointer allocated for that handler.
void deleteWeak(gpointer p, GClosure*) { delete static_cast<Weak*>(p); }

DataChannelState mapState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    // Connecting, and any state not listed above.
    default: return DataChannelState::Connecting;
  }
}
}  // namespace

// Takes its own reference on the channel, which the destructor gives back.
GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<TaskThread> callbacks)
    : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), callbacks_(std::move(callbacks)) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  label_ = label ? label : "";
  // g_object_get returned a copy of the string, which the caller has to free.
  g_free(label);
}

GstDataChannel::~GstDataChannel() {
  // Disconnecting comes before the unref, while channel_ is certainly valid; others may keep the
  // channel alive longer, and it must not go on calling these handlers.
  for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
  gst_object_unref(channel_);
}

void GstDataChannel::connect() {
  // A new weak pointer per handler, because each closure deletes its own; a shared one would be
  // freed several times.
  auto weak = [this] { return new Weak(weak_from_this()); };
  handlers_.push_back(g_signal_connect_data(channel_, "on-open", G_CALLBACK(onOpen), weak(), deleteWeak, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(channel_, "on-close", G_CALLBACK(onClose), weak(), deleteWeak, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(channel_, "notify::ready-state", G_CALLBACK(onReadyState), weak(), deleteWeak,
                                            GConnectFlags(0)));
  handlers_.push_back(
      g_signal_connect_data(channel_, "on-message-string", G_CALLBACK(onString), weak(), deleteWeak, GConnectFlags(0)));
  handlers_.push_back(
      g_signal_connect_data(channel_, "on-message-data", G_CALLBACK(onData), weak(), deleteWeak, GConnectFlags(0)));
  handlers_.push_back(
      g_signal_connect_data(channel_, "on-buffered-amount-low", G_CALLBACK(onLow), weak(), deleteWeak, GConnectFlags(0)));
  // A channel announced by the remote side may already be open when it is handed over.
  reportState();
}

DataChannelState GstDataChannel::readyState() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  return mapState(state);
}

// True means the channel was open when checked and the data was handed over, not that the other
// side received it.
bool GstDataChannel::send(const std::string& data, bool binary) {
  if (readyState() != DataChannelState::Open) return false;
  if (binary) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    gst_webrtc_data_channel_send_data(channel_, bytes);
    // Drops only this function's reference; g_bytes_new made a copy, so the caller's string need
    // not outlive the call.
    g_bytes_unref(bytes);
  } else {
    gst_webrtc_data_channel_send_string(channel_, data.c_str());
  }
  return true;
}

void GstDataChannel::close() {
  auto state = readyState();
  // Closing twice, or after the remote side closed, does nothing.
  if (state == DataChannelState::Closing || state == DataChannelState::Closed) return;
  gst_webrtc_data_channel_close(channel_);
}

uint64_t GstDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::setBufferedAmountLowThreshold(uint64_t bytes) {
  g_object_set(channel_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

// Several signals can announce one change: on-open and notify::ready-state both end here.
// Comparing with lastReported_ under mutex_ lets the first one post and makes the second return,
// so Open is reported once. The task carries the state read here, not the state at the time it
// runs.
void GstDataChannel::reportState() {
  auto state = readyState();
  {
    std::lock_guard lock(mutex_);
    if (state == lastReported_) return;
    lastReported_ = state;
  }
  // Posted after mutex_ is released, so the lock covers only the comparison and update.
  callbacks_->post([weak = weak_from_this(), state] {
    if (auto self = weak.lock())
      if (self->onStateChange) self->onStateChange(state);
  });
}

void GstDataChannel::onOpen(GstWebRTCDataChannel*, gpointer weak) {
  if (auto self = static_cast<Weak*>(weak)->lock()) self->reportState();
}

void GstDataChannel::onClose(GstWebRTCDataChannel*, gpointer weak) {
  if (auto self = static_cast<Weak*>(weak)->lock()) self->reportState();
}

void GstDataChannel::onReadyState(GObject*, GParamSpec*, gpointer weak) {
  if (auto self = static_cast<Weak*>(weak)->lock()) self->reportState();
}

// Unlike state changes, these are not merged: each signal posts one task.
void GstDataChannel::onLow(GstWebRTCDataChannel*, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return;
  self->callbacks_->post([weak = self->weak_from_this()] {
    if (auto s = weak.lock())
      if (s->onBufferedAmountLow) s->onBufferedAmountLow();
  });
}

void GstDataChannel::onString(GstWebRTCDataChannel*, gchar* text, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return;
  // The text belongs to the signal emission, so the task gets its own copy; a null text becomes an
  // empty message.
  self->callbacks_->post([weak = self->weak_from_this(), data = std::string(text ? text : "")] {
    if (auto s = weak.lock())
      if (s->onMessage) s->onMessage(data, false);
  });
}

void GstDataChannel::onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer weak) {
  auto self = static_cast<Weak*>(weak)->lock();
  if (!self) return;
  gsize size = 0;
  const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  // The copy is made before the handler returns, as p points into bytes. The explicit size keeps
  // zero bytes inside the data. An empty message may give a null p, and size is then 0, so the
  // string is empty.
  self->callbacks_->post([weak = self->weak_from_this(), data = std::string(p ? p : "", size)] {
    if (auto s = weak.lock())
      if (s->onMessage) s->onMessage(data, true);
  });
}

}  // namespace td::rtc
