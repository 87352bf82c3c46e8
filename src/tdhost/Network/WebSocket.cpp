/*
 * Builds the server's side of a WebSocket connection as byte strings and parses client frames from
 * a socket. handshakeResponse() wraps acceptValue(), closeFrame() wraps frame(), and readFrame()
 * pulls header, extended length, mask key and payload in wire order, checking the announced length
 * before it reads the payload.
 */
#include "Network/WebSocket.h"

#include <openssl/evp.h>

namespace td::WebSocket {

std::string acceptValue(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, plus the terminating NUL that n
  // leaves out. The 20-byte SHA-1 digest gives 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, int(digestLength));
  return std::string(reinterpret_cast<char*>(encoded), std::size_t(n));
}

std::string handshakeResponse(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptValue(key) + "\r\n\r\n";
}

// The length takes the shortest form, high byte first: a payload of 300 bytes is written as 126,
// 0x01, 0x2C. The longest header is 10 bytes, hence the reserve.
std::string frame(uint8_t opcode, std::string_view payload) {
  std::string out;
  uint64_t n = payload.size();
  out.reserve(payload.size() + 10);
  out.push_back(char(0x80 | (opcode & 0x0F)));
  if (n < 126) {
    out.push_back(char(n));
  } else if (n <= 65535) {
    out.push_back(char(126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string closeFrame(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xFF));
  std::size_t room = kMaxControlPayload - 2;
  // The status code uses 2 of the 125 bytes, leaving 123. If a two-byte character sits at indexes
  // 122 and 123, reason[123] is a continuation byte and the cut moves back to 122.
  if (reason.size() > room) {
    // Cut at a character boundary so that the reason stays valid UTF-8.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  payload.append(reason);
  return frame(close, payload);
}

std::optional<Frame> readFrame(ClientSocket& socket) {
  auto head = socket.read(2);
  if (!head) return std::nullopt;
  auto b0 = static_cast<unsigned char>((*head)[0]);
  auto b1 = static_cast<unsigned char>((*head)[1]);
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  bool masked = (b1 & 0x80) != 0;
  uint64_t length = b1 & 0x7F;
  if (length == 126 || length == 127) {
    auto ext = socket.read(length == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    length = 0;
    for (char c : *ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  if (!masked || length > kMaxPayload) return std::nullopt;
  if ((f.opcode & 0x08) && length > kMaxControlPayload) {
    f.violation = protocolError;
    return f;
  }
  auto key = socket.read(4);
  if (!key) return std::nullopt;
  auto payload = socket.read(std::size_t(length));
  if (!payload) return std::nullopt;
  f.payload = std::move(*payload);
  const char* k = key->data();
  // The 4-byte key repeats along the payload, and XOR with it undoes the client's masking.
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= k[i & 3];
  return f;
}

}  // namespace td::WebSocket
