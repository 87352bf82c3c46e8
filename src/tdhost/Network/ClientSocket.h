#pragma once
// One accepted TCP connection over a non-blocking socket: buffered reads for the one thread that
// reads it, and a bounded outgoing queue that any thread may add to without ever waiting on the
// peer.
//
// Threads: read(), flush() and the sending of queued bytes belong to the connection's reading
// thread (the HTTP handler, later the WebSocket read loop); buffer_ is confined to it. write()
// and close() may be called from any thread: write() sends what the socket takes at once and
// queues the rest, which the reading thread sends while it waits for input. writeLock_ guards the
// queue and isClosed_. Every byte in either direction passes through receive() and transmit().
//
// A peer that does not read: once its queue holds more than kQueueBound bytes the connection
// stops reading from it until the queue is down to half of that; when that has not happened
// within kStallLimit, or a write would take the queue past kQueueLimit, the connection ends (the
// reader sees the end of the stream).
//
// With TLS (startTls(), before the connection is shared with other threads) receive() and
// transmit() go through the connection's TlsSession instead of the bare socket.
//
// A connection under the host's caps holds its place (ConnectionLimits::Place) until its
// descriptor is released; admit() moves that place out of the pool of connections not yet let in.
//
// Releasing the last reference does not close the connection: every path that ends a connection
// calls close(). The descriptor itself is released exactly once, and never while the reading
// thread is inside a system call on it, so a recycled descriptor number is never used by mistake.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Network/ConnectionLimits.h"

namespace td {

class TlsSession;

class ClientSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Takes ownership of the connected descriptor fd (made non-blocking here); ip is the peer's
  // address text (ipString). place, when set, is given back right after the descriptor is released.
  ClientSocket(int fd, std::string ip, std::unique_ptr<ConnectionLimits::Place> place = nullptr);
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& ip() const { return ip_; }
  // The peer passed its access check: its place leaves the pool of connections not yet let in.
  // Any thread.
  void admit();

  // Exactly n bytes, or nothing when the peer closed, a read failed or the deadline passed
  // (buffered bytes stay).
  std::optional<std::string> read(std::size_t exactly, Deadline deadline = std::nullopt);

  // The bytes before the first delimiter (which is consumed), or nothing when the peer closed,
  // a read failed, the deadline passed, or more than max bytes arrived without the delimiter.
  std::optional<std::string> read(std::string_view until, std::size_t max, Deadline deadline = std::nullopt);

  // Reading thread, before anything is read or written: the first byte the peer sends, left unread
  // (a TLS handshake starts with kTlsHandshakeByte); nothing when it does not come in time.
  std::optional<unsigned char> peek(Deadline deadline);
  static constexpr unsigned char kTlsHandshakeByte = 0x16;

  // Reading thread, before anything is read or written: the server side of the TLS handshake with
  // the context's certificate. False (the connection is then of no further use) when it fails or
  // does not finish before the deadline.
  bool startTls(std::shared_ptr<SSL_CTX> context, Clock::time_point deadline);
  bool secure() const { return tls_ != nullptr; }

  // Queues bytes whole, after everything queued before; never waits. False when the connection
  // is closed or has failed, or when the peer has stopped reading (then the connection ends).
  // Never raises SIGPIPE.
  bool write(std::string_view bytes);

  // Reading thread: sends what is queued, waiting at most until the deadline and never longer
  // than kStallLimit without progress. True when nothing is left to send.
  bool flush(Clock::time_point deadline);

  // Shuts the connection down in both directions (waking a blocked reader), drops unsent bytes and
  // releases the descriptor. Idempotent.
  void close();

  // Reading thread: sends what is queued (within flushLimit), ends our side of the stream, drops
  // what the peer still sends until it closes or kLinger has passed, then close(). This way the
  // last answer is not lost to a reset when the peer had sent more than was read.
  void closeGracefully(std::chrono::milliseconds flushLimit);

  // Bytes written but not yet taken by the socket.
  std::size_t queuedBytes();

  // The peer address as text; IPv4-mapped IPv6 addresses are shown as plain IPv4.
  static std::string ipString(const sockaddr_storage& address);

  // Past this many queued bytes the connection stops reading from its peer (until half is sent).
  static constexpr std::size_t kQueueBound = 1 << 20;
  // A write that would queue more than this ends the connection at once.
  static constexpr std::size_t kQueueLimit = 16 << 20;
  // How long the queue may take to come down from over kQueueBound, or a flush go without progress.
  static constexpr std::chrono::seconds kStallLimit{5};
  // How long closeGracefully() waits for the peer to close after the last byte was sent.
  static constexpr std::chrono::seconds kLinger{2};
  // A read buffer whose capacity passes this is given back once it holds little again.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

 private:
  enum class Step { received, waited, ended, timedOut };
  // One wait for the socket: sends queued bytes when it can, and reads one chunk when wantRead.
  Step step(bool wantRead, Deadline deadline);
  // The only places that move bytes: one system call each.
  ssize_t receive(char* into, std::size_t size);
  ssize_t transmit(const char* from, std::size_t size);
  // Sends queued bytes until the socket takes no more; false when the stream failed. writeLock_ held.
  bool sendQueuedLocked();
  void noteQueueSizeLocked();
  void breakStreamLocked();
  void consumed();
  void wake();
  bool enterCall();
  void leaveCall();
  void releaseDescriptorIfIdle();  // fdLock_ held

  // Reading thread: waits until the socket is ready for `events` or the deadline passes.
  bool waitFor(short events, Clock::time_point deadline);

  const int fd_;
  std::unique_ptr<TlsSession> tls_;  // set once by startTls() before the connection is shared
  const int wakeFd_;  // an eventfd that wakes the reading thread when bytes are queued or on close
  const std::string ip_;
  const std::unique_ptr<ConnectionLimits::Place> place_;  // thread-safe itself
  std::string buffer_;       // received, not yet consumed; reading thread only
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched by read(until:max:)

  std::mutex writeLock_;  // guards the fields below up to fdLock_
  std::deque<std::string> queue_;
  std::size_t sentOfFront_ = 0;  // bytes of queue_.front() already sent
  std::size_t queued_ = 0;       // bytes in queue_ not yet sent
  std::optional<Clock::time_point> overBoundSince_;
  bool isClosed_ = false;
  bool broken_ = false;  // a send failed or the peer stalled: nothing more is written

  std::mutex fdLock_;      // guards the three fields below
  int threadsInCall_ = 0;  // the reading thread inside poll() or recv()
  bool closeRequested_ = false;
  bool descriptorReleased_ = false;
};

}  // namespace td
