#pragma once
// A data channel of webrtcbin (GstWebRTCDataChannel) behind the layer's DataChannel interface.
//
// Threading: send/close/readyState from any thread; onStateChange and onMessage are delivered in
// order on the owning peer connection's callback thread, as is onBufferedAmountLow.
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/api/PeerConnection.h"
#include "webrtc/gst/TaskThread.h"

namespace td::rtc {

class GstDataChannel : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of channel; connect() must follow before the channel can report anything.
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<TaskThread> callbacks);
  ~GstDataChannel() override;
  void connect();

  std::string label() const override { return label_; }
  DataChannelState readyState() const override;
  bool send(const std::string& data, bool binary) override;
  void close() override;
  uint64_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(uint64_t bytes) override;

 private:
  static void onOpen(GstWebRTCDataChannel*, gpointer weak);
  static void onClose(GstWebRTCDataChannel*, gpointer weak);
  static void onReadyState(GObject*, GParamSpec*, gpointer weak);
  static void onString(GstWebRTCDataChannel*, gchar* text, gpointer weak);
  static void onData(GstWebRTCDataChannel*, GBytes* data, gpointer weak);
  static void onLow(GstWebRTCDataChannel*, gpointer weak);
  void reportState();

  GstWebRTCDataChannel* channel_;
  std::shared_ptr<TaskThread> callbacks_;
  std::string label_;
  std::vector<gulong> handlers_;
  std::mutex mutex_;
  DataChannelState lastReported_ = DataChannelState::Connecting;
};

}  // namespace td::rtc
