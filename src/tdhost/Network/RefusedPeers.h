#pragma once
// Peers refused right after accept, while their answer is delivered: each gets its short HTTP
// answer, then the end of our side of the stream, and what it still sends is read and dropped until
// it closes, so that closing never resets the answer away.
//
// On a TLS listener the answer waits for the peer's first byte: a peer that starts a TLS handshake
// gets the handshake and, once its request has begun to arrive, the answer inside TLS with the
// closing alert after it, so that a browser shows the reason rather than a TLS error (a browser
// that finds its new connection already ended before it sent the request gives up on it); a peer
// that speaks plain HTTP gets the answer as it is. Every step is a single non-blocking call made when poll() says the socket is ready; the
// owner's poll loop waits for all peers at once, so no peer ever holds it up.
//
// Bounds: at most `capacity` peers at once (past it the oldest is let go) and `linger` for each
// from the moment it was added, handshake included; then its descriptor is closed.
//
// Threads: confined to the thread that owns it (the accept loop of a TCPServer).
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Network/TlsSession.h"

namespace td {

class RefusedPeers {
 public:
  using Clock = std::chrono::steady_clock;

  RefusedPeers(std::size_t capacity, Clock::duration linger);
  ~RefusedPeers();
  RefusedPeers(const RefusedPeers&) = delete;
  RefusedPeers& operator=(const RefusedPeers&) = delete;

  // Takes the accepted, non-blocking descriptor fd. With a TLS context the answer is delivered as
  // the peer's first byte asks (see above); without one it is sent in plain text right away.
  void add(int fd, std::string answer, std::shared_ptr<SSL_CTX> tls = nullptr);

  // Appends one entry per peer, in order, for the poll() call that serve() is then given.
  void addPollEntries(std::vector<pollfd>& fds) const;
  // Milliseconds until the oldest must go, or -1 when there is none.
  int timeout() const;
  // Takes the poll() results (fds[first + i] belongs to the i-th peer) one step further each, and
  // lets go of the peers that are done or whose time is up.
  void serve(const std::vector<pollfd>& fds, std::size_t first);

  std::size_t size() const { return peers_.size(); }

 private:
  enum class Stage {
    firstByte,    // TLS listener: waiting for the peer's first byte
    handshake,    // the TLS handshake
    request,      // waiting for the first bytes of the request (dropped)
    answer,       // the answer inside TLS
    closeNotify,  // the closing alert
    draining,     // our side ended: reading and dropping until the peer closes
    done,
  };
  struct Peer {
    int fd = -1;
    Clock::time_point until;
    Stage stage = Stage::draining;
    std::string answer;                   // not yet sent
    std::shared_ptr<SSL_CTX> context;     // until the handshake starts
    std::unique_ptr<TlsSession> tls;      // from the handshake on
    short events = POLLIN;                // what the next step waits for
  };

  // Runs the peer's steps until one has to wait for the socket or the peer is done.
  static void advance(Peer& peer);
  static void sendPlain(Peer& peer);
  static void endOurSide(Peer& peer);
  static void drain(Peer& peer);
  static void release(Peer& peer);

  const std::size_t capacity_;
  const Clock::duration linger_;
  std::deque<Peer> peers_;  // oldest first
};

}  // namespace td
