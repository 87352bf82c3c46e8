#pragma once
// A TCP listener on one address and port. Its accept loop runs on a thread of its own named
// "tdhost.accept" and hands every connection, wrapped in a ClientSocket, to onClient on a new
// detached thread (one thread per open connection).
//
// Threads: created on any thread; the accept loop only reads the fixed listening descriptor and
// the callback, which it owns a copy of. The server lives until the process exits; destroying it
// (tests only) stops the accept loop and releases the listening socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Network/ClientSocket.h"

namespace td {

class TCPServer {
 public:
  using OnClient = std::function<void(std::shared_ptr<ClientSocket>)>;

  // Listens on host (IPv6 when it contains ':') and port; throws AccessDenied with the reason.
  TCPServer(const std::string& host, uint16_t port, OnClient onClient);
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  int fd() const { return fd_; }
  // The bound port (useful when created with port 0).
  uint16_t port() const;

  struct Loop;  // shared with the accept thread

 private:
  int fd_ = -1;
  std::shared_ptr<Loop> loop_;
};

}  // namespace td
