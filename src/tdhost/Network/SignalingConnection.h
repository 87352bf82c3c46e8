#pragma once
// One viewer's signaling WebSocket: turns the client's text messages into SignalMessage records
// and sends the host's replies as text frames.
//
// Threads: runReadLoop() runs on the connection's own thread for the connection's whole life and
// is the only reader of the socket. onMessage and onClose are called on the main queue, and
// closed_, onMessage and onClose are only changed there. send() and close() may be called from
// any thread; the socket's write lock keeps frames whole.
#include <functional>
#include <memory>
#include <string>

#include "Network/ClientSocket.h"
#include "TDCore/Messages.h"

namespace td {

class SignalingConnection : public std::enable_shared_from_this<SignalingConnection> {
 public:
  explicit SignalingConnection(std::shared_ptr<ClientSocket> socket);

  const std::string ip;

  std::function<void(const SignalMessage&)> onMessage;  // on the main queue
  std::function<void()> onClose;                        // on the main queue, at most once

  // Encodes message and writes it as one text frame; not sent if it can't be encoded.
  void send(const SignalMessage& message);
  // Sends a close frame, closes the socket and signals the end. Any thread, idempotent.
  void close();

  // Reads frames until the connection ends, delivering messages and answering pings; then closes
  // the socket and signals the end. Called once, on the connection's thread.
  void runReadLoop();

 private:
  void finish();

  std::shared_ptr<ClientSocket> socket_;
  bool closed_ = false;  // main thread only
};

}  // namespace td
