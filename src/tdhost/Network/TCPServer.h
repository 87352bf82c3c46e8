#pragma once
// A TCP listener on one address and port. Its accept loop runs on a thread of its own named
// "tdhost.accept". A peer that the gate refuses, or that would pass a connection cap, gets the
// gate's short answer from the accept loop itself (RefusedPeers: inside TLS on a TLS listener when
// the peer starts a handshake) and is let go without a thread of its own; every other
// connection, wrapped in a ClientSocket, is handed to onClient on a thread of its own, which the
// accept loop waits for once it has ended. The connection caps bound those threads.
//
// Threads: created on any thread; the accept loop owns copies of the callback and the gate and
// only reads the fixed listening descriptor; the list of connection threads is shared with the
// destructor under a lock. The server lives until the process exits; destroying it (tests only)
// stops the accept loop, closes the connections still open, waits for all those threads and
// releases the listening socket. It must not be destroyed while a connection waits for the
// destroying thread (a request for the info API waits for the main queue).
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Network/ClientSocket.h"
#include "Network/ConnectionLimits.h"

namespace td {

class TCPServer {
 public:
  using OnClient = std::function<void(std::shared_ptr<ClientSocket>)>;

  // Who is let in, decided right after accept from the peer's address alone.
  struct Gate {
    // The whole answer for a peer refused outright, or nothing to let it in. Called on the
    // accept thread: it must not wait.
    std::function<std::optional<std::string>(const std::string& ip)> refuse;
    std::shared_ptr<ConnectionLimits> limits;  // none: no cap
    std::string busyReply;                     // the answer for a peer over a cap
    // A TLS listener: the current server context (null while there is none). Called on the accept
    // thread for each refused peer: it must not wait.
    std::function<std::shared_ptr<SSL_CTX>()> tls;
  };

  // Listens on host (IPv6 when it contains ':') and port; throws AccessDenied with the reason.
  TCPServer(const std::string& host, uint16_t port, OnClient onClient, Gate gate = {});
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  int fd() const { return fd_; }
  // The bound port (useful when created with port 0).
  uint16_t port() const;

  // Refused peers whose answer is still being delivered; past this the oldest is dropped.
  static constexpr std::size_t kMaxRefusedPending = 64;
  // How long a refused peer may take to read its answer and go, a TLS handshake included.
  static constexpr std::chrono::seconds kRefusedLinger{2};

  struct Loop;  // shared with the accept thread

 private:
  int fd_ = -1;
  std::shared_ptr<Loop> loop_;
  std::thread acceptThread_;
};

}  // namespace td
