/*
 * Moves each refused peer through a small state machine driven by poll(). The owner gathers the
 * poll entries, waits, hands the results to serve() and adds new peers only afterwards, since
 * serve() matches results to peers by position. advance() runs a peer's stages until a call would
 * block and leaves in events what to wait for, so the next turn resumes at the same stage. Plain
 * and TLS answers both finish through endOurSide() and drain(), and release() is where descriptors
 * are closed.
 */
#include "Network/RefusedPeers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "Network/ClientSocket.h"

namespace td {

namespace {

// EINTR counts as not ready too: the stage stays as it is and the next poll turn repeats the call.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// What one turn of the poll loop reads from a draining peer at most: a peer that never stops
// sending must not keep the loop from its other work.
constexpr std::size_t kDrainPerTurn = 64 * 1024;

}  // namespace

RefusedPeers::RefusedPeers(std::size_t capacity, Clock::duration linger) : capacity_(capacity), linger_(linger) {}

RefusedPeers::~RefusedPeers() {
  for (auto& p : peers_) release(p);
}

void RefusedPeers::add(int fd, std::string answer, std::shared_ptr<SSL_CTX> tls) {
  if (peers_.size() >= capacity_) {
    // The oldest is cut off at whatever stage it has reached, even with its answer unsent.
    release(peers_.front());
    peers_.pop_front();
  }
  Peer peer;
  peer.fd = fd;
  peer.until = Clock::now() + linger_;
  peer.answer = std::move(answer);
  if (tls) {
    peer.context = std::move(tls);
    peer.stage = Stage::firstByte;
    advance(peer);  // the first bytes often came with the connection
  } else {
    sendPlain(peer);
  }
  // A peer that has already closed or failed never enters the queue, so poll() is not given its
  // descriptor.
  if (peer.stage == Stage::done) {
    release(peer);
    return;
  }
  peers_.push_back(std::move(peer));
}

void RefusedPeers::addPollEntries(std::vector<pollfd>& fds) const {
  for (const auto& p : peers_) fds.push_back({p.fd, p.events, 0});
}

int RefusedPeers::timeout() const {
  if (peers_.empty()) return -1;
  // One linger for all and insertion at the back make the front's deadline the earliest. Rounding
  // up matters: with 0.4 ms left, rounding down would give 0 and the poll loop would spin until
  // the deadline. An overdue peer gives a negative count, raised to 0 because poll() takes a
  // negative timeout as no limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(peers_.front().until - Clock::now()).count();
  return int(std::max<long long>(left, 0));
}

void RefusedPeers::serve(const std::vector<pollfd>& fds, std::size_t first) {
  const auto now = Clock::now();
  std::deque<Peer> kept;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = peers_[i];
    // Any revents bit counts, since poll() reports POLLERR and POLLHUP unasked; the socket call in
    // advance() then meets the error or the end.
    if (now < p.until && first + i < fds.size() && fds[first + i].revents) advance(p);
    if (now >= p.until || p.stage == Stage::done) release(p);
    else kept.push_back(std::move(p));
  }
  // The peers left behind in the old deque still hold their descriptor numbers, but Peer has no
  // destructor that closes them, so dropping them leaves the kept sockets open.
  peers_.swap(kept);
}

void RefusedPeers::advance(Peer& p) {
  for (;;) {
    switch (p.stage) {
      case Stage::firstByte: {
        unsigned char first = 0;
        // Peeking leaves the byte in the socket, so the TLS session still sees the handshake from
        // its start.
        ssize_t n = ::recv(p.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && retryable(errno)) {
          p.events = POLLIN;
          return;
        }
        if (n <= 0) {
          p.stage = Stage::done;
          return;
        }
        if (first != ClientSocket::kTlsHandshakeByte) {
          sendPlain(p);  // typed http:// on the TLS port: the answer as it is
          return;
        }
        try {
          p.tls = std::make_unique<TlsSession>(std::move(p.context), p.fd);
        } catch (const std::exception&) {
          p.stage = Stage::done;
          return;
        }
        p.context.reset();
        p.stage = Stage::handshake;
        break;
      }
      case Stage::handshake:
        switch (p.tls->accept()) {
          case TlsSession::Handshake::done: p.stage = Stage::request; break;
          case TlsSession::Handshake::wantRead: p.events = POLLIN; return;
          case TlsSession::Handshake::wantWrite: p.events = POLLOUT; return;
          case TlsSession::Handshake::failed: p.stage = Stage::done; return;
        }
        break;
      case Stage::request: {
        char sink[4096];
        ssize_t n = p.tls->read(sink, sizeof sink);
        if (n > 0) {
          p.stage = Stage::answer;
          break;
        }
        if (n < 0 && retryable(errno)) {
          // TLS may have to write before it can read, so the session decides which readiness to
          // wait for, not the direction of the call.
          p.events = p.tls->wantsWrite() ? POLLOUT : POLLIN;
          return;
        }
        p.stage = Stage::done;
        return;
      }
      case Stage::answer:
        while (!p.answer.empty()) {
          ssize_t n = p.tls->write(p.answer.data(), p.answer.size());
          if (n > 0) {
            // After a partial write, say 300 of 500 bytes, the remaining 200 stay here for the
            // next pass or poll turn.
            p.answer.erase(0, std::size_t(n));
          } else if (n < 0 && retryable(errno)) {
            p.events = p.tls->wantsWrite() ? POLLOUT : POLLIN;
            return;
          } else {
            p.stage = Stage::done;
            return;
          }
        }
        p.stage = Stage::closeNotify;
        break;
      case Stage::closeNotify:
        if (!p.tls->shutdown()) {
          p.events = POLLOUT;
          return;
        }
        endOurSide(p);
        return;
      case Stage::draining:
        drain(p);
        return;
      case Stage::done:
        return;
    }
  }
}

void RefusedPeers::sendPlain(Peer& p) {
  if (!p.answer.empty()) ::send(p.fd, p.answer.data(), p.answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  p.answer.clear();
  endOurSide(p);
}

// Only the sending direction ends, so the peer sees the end of the stream after the answer while
// drain() can go on receiving.
void RefusedPeers::endOurSide(Peer& p) {
  ::shutdown(p.fd, SHUT_WR);
  p.stage = Stage::draining;
  p.events = POLLIN;
}

void RefusedPeers::drain(Peer& p) {
  char sink[4096];
  // Sixteen full reads of 4096 bytes reach the limit of 65536. The stage is then still draining,
  // so poll() reports what is left on the next turn.
  for (std::size_t read = 0; read < kDrainPerTurn;) {
    ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      read += std::size_t(n);
      continue;
    }
    if (n < 0 && retryable(errno)) return;
    p.stage = Stage::done;  // the peer closed or failed
    return;
  }
}

void RefusedPeers::release(Peer& p) {
  p.tls.reset();  // before the descriptor under it goes
  if (p.fd >= 0) ::close(p.fd);
  // Marks the descriptor as gone, so a second release does not close a number that may have been
  // reused.
  p.fd = -1;
}

}  // namespace td
