// A viewer's WebSocket after the handshake: the bytes arrive on a real socket and the signaling
// connection's own read loop takes them apart (frames, masks, lengths, fragments, pings, close),
// delivering decoded messages on the main queue. Then the handshake answer for the same bytes
// taken as a key.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "FuzzSupport.h"
#include "Network/ClientSocket.h"
#include "Network/SignalingConnection.h"
#include "Network/WebSocket.h"
#include "TDCore/MainQueue.h"

using namespace td;
using fuzz::require;

namespace {

// Hands the bytes to the host's end of a fresh socket pair and ends the peer's side, so that the
// read loop sees exactly these bytes and then the end of the stream.
std::shared_ptr<ClientSocket> socketWith(std::string_view bytes) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  int room = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fds[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // what does not fit is cut off, as a peer that went away
    done += std::size_t(n);
  }
  ::close(fds[1]);
  return std::make_shared<ClientSocket>(fds[0], "127.0.0.1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MainQueue::adoptCurrentThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);

  auto connection = std::make_shared<SignalingConnection>(socketWith(bytes));
  int messages = 0, ends = 0;
  connection->onMessage = [&](const SignalMessage& m) {
    require(JSON::encode(m).has_value(), "a delivered message can be sent back");
    ++messages;
  };
  connection->onClose = [&] { ++ends; };
  connection->runReadLoop();
  // The messages it queued for the main queue, then the end.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  require(ends == 1, "the connection ends exactly once");
  require(std::size_t(messages) * 2 <= bytes.size(), "every message came from a frame of its own");

  const std::string answer = WebSocket::handshakeResponse(bytes);
  require(answer.find("\r\n\r\n") == answer.size() - 4, "the handshake answer is one head whatever the key");
  return 0;
}
