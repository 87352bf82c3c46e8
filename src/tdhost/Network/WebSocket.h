#pragma once
// The server side of the WebSocket protocol (RFC 6455) as far as signaling needs it: the accept
// value of the opening handshake, writing unfragmented unmasked frames, and reading client frames.
// Stateless functions; readFrame is called only by the connection's reading thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Network/ClientSocket.h"

namespace td::WebSocket {

enum Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The most payload one received frame, or one reassembled message, may carry.
inline constexpr uint64_t kMaxPayload = 1048576;
// The most payload a control frame (close, ping, pong) may carry.
inline constexpr uint64_t kMaxControlPayload = 125;

// Close status codes sent by the host.
enum CloseCode : uint16_t { protocolError = 1002, tryAgainLater = 1013 };

// Base64 of SHA-1 of key + the protocol's fixed GUID.
std::string acceptValue(std::string_view key);

// The complete 101 response for a client key.
std::string handshakeResponse(std::string_view key);

// One frame with FIN set, unmasked, carrying payload.
std::string frame(uint8_t opcode, std::string_view payload);

// A close frame with a status code and a reason, cut to fit a control frame.
std::string closeFrame(uint16_t code, std::string_view reason = {});

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;  // unmasked
  // A control frame that announced more than kMaxControlPayload bytes: its payload was not read
  // and the connection must end with this close code.
  uint16_t violation = 0;
};

// Reads one client frame. Nothing when the connection ended or failed, when the frame is not
// masked, or when it announces more than kMaxPayload bytes (then its payload is never read). A
// control frame over kMaxControlPayload comes back empty with its violation set.
std::optional<Frame> readFrame(ClientSocket& socket);

}  // namespace td::WebSocket
