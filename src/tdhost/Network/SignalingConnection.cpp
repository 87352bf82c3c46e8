/*
 * Bridges a blocking frame reader on one thread and callbacks on the main queue. The read loop
 * joins fragments into messages, decodes them and posts them; replies go straight to the socket
 * from the calling thread. Whichever side ends the connection first, close() and the read loop
 * both go through finish(), where closed_ lets only the first one signal the end.
 */
#include "Network/SignalingConnection.h"

#include "Network/WebSocket.h"
#include "TDCore/MainQueue.h"

namespace td {

// ip is declared before socket_, so it is read from the argument before the pointer is moved away.
SignalingConnection::SignalingConnection(std::shared_ptr<ClientSocket> socket)
    : ip(socket->ip()), socket_(std::move(socket)) {}

void SignalingConnection::send(const SignalMessage& message) {
  auto json = JSON::encode(message);
  if (!json) return;
  socket_->write(WebSocket::frame(WebSocket::text, *json));
}

void SignalingConnection::close() {
  socket_->write(WebSocket::frame(WebSocket::close, {}));
  socket_->close();
  finish();
}

void SignalingConnection::runReadLoop() {
  std::string message;
  while (auto frame = WebSocket::readFrame(*socket_)) {
    if (frame->violation) {
      // A control frame too large for the protocol: say why, then end the connection.
      socket_->write(WebSocket::closeFrame(frame->violation));
      socket_->closeGracefully(std::chrono::seconds(2));
      goto end;
    }
    switch (frame->opcode) {
      case WebSocket::continuation:
      case WebSocket::text:
      case WebSocket::binary: {
        // A message in fragments is bounded as a whole, like a single frame.
        if (message.size() + frame->payload.size() > WebSocket::kMaxPayload) goto end;
        message += frame->payload;
        // This leaves only the switch: "Hel" without fin stays in message, and a continuation "lo"
        // with fin completes "Hello".
        if (!frame->fin) break;
        std::string complete;
        complete.swap(message);  // the next message starts in a fresh buffer
        // Text that does not decode is dropped and the connection goes on.
        if (auto decoded = JSON::decodeSignal(complete)) {
          MainQueue::post([self = shared_from_this(), m = std::move(*decoded)] {
            // finish() may have cleared the callback before this task runs; the message is then
            // discarded.
            if (self->onMessage) self->onMessage(m);
          });
        }
        break;
      }
      case WebSocket::ping:
        socket_->write(WebSocket::frame(WebSocket::pong, frame->payload));
        break;
      case WebSocket::close:
        goto end;
      default:
        break;
    }
  }
end:
  socket_->close();
  finish();
}

void SignalingConnection::finish() {
  // Holding self keeps the object alive until the posted step has run, so the connection must be
  // owned by a shared_ptr.
  auto step = [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    if (self->onClose) self->onClose();
    // Clearing both callbacks frees what they captured, which could otherwise keep this object
    // alive in a cycle.
    self->onClose = nullptr;
    self->onMessage = nullptr;
  };
  if (MainQueue::isMainThread()) step();
  else MainQueue::post(std::move(step));
}

}  // namespace td
