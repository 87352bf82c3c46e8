#pragma once
// One accepted TCP connection: buffered blocking reads for the one thread that reads it, and a
// locked, all-or-nothing write plus an idempotent close for any thread.
//
// Threads: read(exactly:) and read(until:max:) are called only by the connection's reading thread
// (the HTTP handler, later the WebSocket read loop); buffer_ is confined to it. write() and close()
// may be called from any thread; writeLock_ serialises them and guards isClosed_.
//
// Releasing the last reference does not close the connection: every path that ends a connection
// calls close(). The descriptor itself is released exactly once, and never while the reading
// thread is inside a system call on it, so a recycled descriptor number is never read by mistake.
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace td {

class ClientSocket {
 public:
  // Takes ownership of the connected descriptor fd; ip is the peer's address text (ipString).
  ClientSocket(int fd, std::string ip);
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& ip() const { return ip_; }

  // Exactly n bytes, or nothing when the peer closed or a read failed (buffered bytes stay).
  std::optional<std::string> read(std::size_t exactly);

  // The bytes before the first delimiter (which is consumed), or nothing when the peer closed,
  // a read failed, or more than max bytes arrived without the delimiter.
  std::optional<std::string> read(std::string_view until, std::size_t max);

  // Writes every byte or reports false. Never raises SIGPIPE. After close() it sends nothing.
  bool write(std::string_view bytes);

  // Shuts the connection down in both directions (waking a blocked reader) and releases the
  // descriptor. Idempotent.
  void close();

  // The peer address as text; IPv4-mapped IPv6 addresses are shown as plain IPv4.
  static std::string ipString(const sockaddr_storage& address);

  // How long one system send may stall on a peer that does not read before the write fails.
  static constexpr int kSendTimeoutSeconds = 10;

 private:
  bool readChunk();
  void releaseDescriptorIfIdle();  // fdLock_ held

  const int fd_;
  const std::string ip_;
  std::string buffer_;     // received, not yet consumed; reading thread only
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched by read(until:max:)
  std::mutex writeLock_;
  bool isClosed_ = false;  // under writeLock_

  std::mutex fdLock_;        // guards the three fields below
  int readersInCall_ = 0;    // reading thread inside recv()
  bool closeRequested_ = false;
  bool descriptorReleased_ = false;
};

}  // namespace td
