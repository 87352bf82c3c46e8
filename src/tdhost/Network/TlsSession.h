#pragma once
// The server side of TLS on one accepted, non-blocking TCP socket: the handshake and then one
// read and one write call that work like recv() and send() (a byte count, 0 at the end of the
// stream, or -1 with errno EAGAIN when the socket must be waited for, other errno on failure).
//
// Threads: the handshake and read() belong to the connection's reading thread; write() may be
// called from a writing thread at the same time. mutex_ keeps the two from using the TLS state at
// once; it is held only for one non-blocking call, never while waiting for the socket.
#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace td {

class TlsSession {
 public:
  // Throws std::runtime_error when the context cannot start a session on fd.
  TlsSession(std::shared_ptr<SSL_CTX> context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Handshake { done, wantRead, wantWrite, failed };
  // One step of the server handshake; call again after waiting as it asks.
  Handshake accept();

  ssize_t read(char* into, std::size_t size);
  ssize_t write(const char* from, std::size_t size);
  // Whether decrypted bytes wait inside the session (read() has them without the socket).
  bool pending();
  // Sends the closing alert when it can, without waiting. False when the alert could not leave
  // yet: call again once the socket is ready as wantsWrite() says.
  bool shutdown();
  // After a call that could not go on (Handshake::want*, -1 with EAGAIN, shutdown() false):
  // whether it waits for room to write rather than for bytes to read.
  bool wantsWrite();

  // Why the handshake or the stream failed, in OpenSSL's words (for the log).
  const std::string& failure() const { return failure_; }

 private:
  ssize_t result(int n, const char* what);  // mutex_ held

  std::shared_ptr<SSL_CTX> context_;  // kept alive for the session
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  std::mutex mutex_;
  std::string failure_;
};

}  // namespace td
