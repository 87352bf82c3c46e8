/*
 * Drives one connected socket with poll(): waiting happens in step() or waitFor(), and the reads,
 * flush() and closeGracefully() loop around them. write() sends directly while the queue is empty,
 * otherwise it queues the bytes and signals the eventfd so that the thread in step() sends them.
 * Closing has two stages: shutdown() ends the stream, then the descriptor is released once no
 * thread is between enterCall() and leaveCall(). writeLock_ and fdLock_ are never held together,
 * so they cannot deadlock each other.
 */
#include "Network/ClientSocket.h"

#include "Network/TlsSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace td {

namespace {
constexpr std::size_t kChunk = 16384;

// Rounds up: 0.4 ms left gives 1, so poll() does not spin on a timeout of 0 just before the
// deadline. A time already past gives 0, and 90 s gives 60000, after which the callers wait again
// for the rest.
int millisecondsUntil(ClientSocket::Clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - ClientSocket::Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 60'000));
}
}  // namespace

ClientSocket::ClientSocket(int fd, std::string ip, std::unique_ptr<ConnectionLimits::Place> place)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ip_(std::move(ip)), place_(std::move(place)) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

void ClientSocket::admit() {
  if (place_) place_->admit();
}

ClientSocket::~ClientSocket() {
  {
    // Nobody can reach the descriptor any more: give it back if no close() did.
    std::lock_guard<std::mutex> lock(fdLock_);
    closeRequested_ = true;
    releaseDescriptorIfIdle();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

ssize_t ClientSocket::receive(char* into, std::size_t size) {
  if (tls_) return tls_->read(into, size);
  return ::recv(fd_, into, size, 0);
}

ssize_t ClientSocket::transmit(const char* from, std::size_t size) {
  if (tls_) return tls_->write(from, size);
  return ::send(fd_, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool ClientSocket::waitFor(short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline || !enterCall()) return false;
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, millisecondsUntil(deadline));
    leaveCall();
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[1].revents & POLLIN)) return false;  // closed meanwhile
    // POLLERR and POLLHUP count as ready although nobody asked for them: the caller's next call on
    // the socket reports the failure, while ignoring them would make poll() return at once over
    // and over.
    if (ready > 0 && (fds[0].revents & (events | POLLERR | POLLHUP))) return true;
  }
}

// MSG_PEEK leaves the byte in the socket, so a TlsSession started afterwards still gets the whole
// handshake. Without a deadline the wait is kStallLimit.
std::optional<unsigned char> ClientSocket::peek(Deadline deadline) {
  for (;;) {
    if (!waitFor(POLLIN, deadline.value_or(Clock::now() + kStallLimit))) return std::nullopt;
    unsigned char first = 0;
    ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
    if (n == 1) return first;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
  }
}

bool ClientSocket::startTls(std::shared_ptr<SSL_CTX> context, Clock::time_point deadline) {
  try {
    tls_ = std::make_unique<TlsSession>(std::move(context), fd_);
  } catch (const std::exception&) {
    return false;
  }
  // The handshake may switch between reading and writing several times; one deadline covers all
  // rounds, so a peer cannot extend it by sending in small pieces.
  for (;;) {
    switch (tls_->accept()) {
      case TlsSession::Handshake::done: return true;
      case TlsSession::Handshake::wantRead:
        if (!waitFor(POLLIN, deadline)) return false;
        break;
      case TlsSession::Handshake::wantWrite:
        if (!waitFor(POLLOUT, deadline)) return false;
        break;
      case TlsSession::Handshake::failed: return false;
    }
  }
}

// The eventfd keeps a count, so a wake sent before the reading thread reaches poll() is not lost.
// A write that fails because the count is full does no harm: the descriptor is readable already.
void ClientSocket::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Test and count share one lock: either the close request comes first and no call starts, or the
// call is counted and the descriptor stays open until leaveCall().
bool ClientSocket::enterCall() {
  std::lock_guard<std::mutex> lock(fdLock_);
  if (closeRequested_) return false;
  ++threadsInCall_;
  return true;
}

void ClientSocket::leaveCall() {
  std::lock_guard<std::mutex> lock(fdLock_);
  --threadsInCall_;
  releaseDescriptorIfIdle();
}

bool ClientSocket::sendQueuedLocked() {
  while (!queue_.empty()) {
    const std::string& front = queue_.front();
    // If the socket takes 400 bytes of a 1000-byte front, the string stays queued with
    // sentOfFront_ at 400 and the next round offers the other 600.
    ssize_t n = transmit(front.data() + sentOfFront_, front.size() - sentOfFront_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Queued strings are never empty, so 0 is no normal result here, and retrying on it could loop
    // forever.
    if (n <= 0) return false;
    sentOfFront_ += std::size_t(n);
    queued_ -= std::size_t(n);
    if (sentOfFront_ == front.size()) {
      queue_.pop_front();
      sentOfFront_ = 0;
    }
  }
  return true;
}

// With the bound at 1048576 bytes, 1200000 queued starts the clock, 800000 leaves it running from
// its first start, and 524288 or less stops it.
void ClientSocket::noteQueueSizeLocked() {
  // Once over the bound, the peer has to take the queue down to half of it: a peer that reads
  // just enough to hover at the bound still counts as stalled.
  if (queued_ <= kQueueBound / 2) overBoundSince_.reset();
  else if (queued_ > kQueueBound && !overBoundSince_) overBoundSince_ = Clock::now();
}

void ClientSocket::breakStreamLocked() {
  // A failed or stalled stream cannot carry further messages: end it so that its reader sees the
  // end too, instead of leaving half a message on the wire.
  broken_ = true;
  queue_.clear();
  sentOfFront_ = 0;
  queued_ = 0;
  overBoundSince_.reset();
  ::shutdown(fd_, SHUT_RDWR);
}

bool ClientSocket::write(std::string_view bytes) {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(writeLock_);
    if (isClosed_ || broken_) return false;
    if (bytes.empty()) return true;
    // Tested before any byte goes out, so a refused message is not sent in part: 15 MiB queued
    // plus a 2 MiB message passes the 16 MiB limit. The stall test here works even while the
    // reading thread is busy outside step().
    if (queued_ + bytes.size() > kQueueLimit ||
        (overBoundSince_ && Clock::now() - *overBoundSince_ >= kStallLimit)) {
      breakStreamLocked();
      return false;
    }
    if (queue_.empty()) {
      // Nothing waits before these bytes: hand the socket what it takes right now.
      while (!bytes.empty()) {
        ssize_t n = transmit(bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          breakStreamLocked();
          return false;
        }
        bytes.remove_prefix(std::size_t(n));
      }
    }
    if (!bytes.empty()) {
      queue_.emplace_back(bytes);
      queued_ += bytes.size();
      waiting = true;
    }
    noteQueueSizeLocked();
  }
  if (waiting) wake();  // the reading thread sends the rest
  return true;
}

std::size_t ClientSocket::queuedBytes() {
  std::lock_guard<std::mutex> lock(writeLock_);
  return queued_;
}

// Sends, polls, sends again, then reads at most one chunk. The result waited means that nothing
// was read and the caller may try again, as after a wake or a signal.
ClientSocket::Step ClientSocket::step(bool wantRead, Deadline deadline) {
  if (deadline && Clock::now() >= *deadline) return Step::timedOut;
  if (!enterCall()) return Step::ended;
  // Calls leaveCall() on every way out. It is declared before the locks below, so writeLock_ is
  // free again by the time fdLock_ is taken.
  struct Leave {
    ClientSocket* socket;
    ~Leave() { socket->leaveCall(); }
  } leave{this};

  bool sending = false;
  std::optional<Clock::time_point> stallAt;
  {
    std::lock_guard<std::mutex> lock(writeLock_);
    if (isClosed_) return Step::ended;
    if (!broken_ && !sendQueuedLocked()) breakStreamLocked();
    noteQueueSizeLocked();
    sending = queued_ > 0;
    if (overBoundSince_) {
      // The peer does not read what it is sent: read nothing more from it until it does.
      stallAt = *overBoundSince_ + kStallLimit;
      if (Clock::now() >= *stallAt) {
        breakStreamLocked();
        return Step::ended;
      }
      wantRead = false;
    }
  }

  const bool decrypted = wantRead && tls_ && tls_->pending();  // bytes the socket no longer shows
  int timeout = -1;
  if (deadline) timeout = millisecondsUntil(*deadline);
  // The session already holds these bytes and the socket may never turn readable for them, so
  // poll() only looks and the read below goes ahead.
  if (decrypted) timeout = 0;
  // The earlier time wins: 3 s to the deadline and 2 s to the stall give about 2000. The -1 for no
  // deadline is handled apart, as std::min would pick it.
  if (stallAt) timeout = timeout < 0 ? millisecondsUntil(*stallAt) : std::min(timeout, millisecondsUntil(*stallAt));
  pollfd fds[2] = {{fd_, short((wantRead ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
  int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeout);
  if (ready < 0) return errno == EINTR ? Step::waited : Step::ended;
  if (fds[1].revents & POLLIN) {
    // Reading resets the count to zero; otherwise the eventfd would stay readable and later polls
    // would return at once.
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }
  if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
    std::lock_guard<std::mutex> lock(writeLock_);
    if (!isClosed_ && !broken_ && !sendQueuedLocked()) breakStreamLocked();
    noteQueueSizeLocked();
  }
  if (wantRead && (decrypted || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))) {
    std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    ssize_t n = receive(buffer_.data() + old, kChunk);
    // Kept before resize() can change errno. The buffer is then cut to what arrived: 100 old bytes
    // and 40 new ones leave 140.
    int err = errno;
    buffer_.resize(old + (n > 0 ? std::size_t(n) : 0));
    if (n > 0) return Step::received;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return Step::waited;
    return Step::ended;
  }
  if (ready == 0 && deadline && Clock::now() >= *deadline) return Step::timedOut;
  return Step::waited;
}

void ClientSocket::consumed() {
  // The front of buffer_ has changed, so the old search position no longer fits its contents.
  scanned_ = 0;
  // After a large frame the buffer would keep its capacity for the connection's whole life.
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kChunk) std::string(buffer_).swap(buffer_);
}

std::optional<std::string> ClientSocket::read(std::size_t exactly, Deadline deadline) {
  while (buffer_.size() < exactly) {
    Step s = step(true, deadline);
    if (s == Step::ended || s == Step::timedOut) return std::nullopt;
  }
  std::string out = buffer_.substr(0, exactly);
  buffer_.erase(0, exactly);
  consumed();
  return out;
}

std::optional<std::string> ClientSocket::read(std::string_view until, std::size_t max, Deadline deadline) {
  scanned_ = 0;
  for (;;) {
    // Resume the search where the last one stopped (minus a partial delimiter).
    std::size_t from = scanned_ >= until.size() ? scanned_ - until.size() + 1 : 0;
    // With a 4-byte delimiter and 10 bytes searched, the search resumes at 7, as the last 3 bytes
    // may begin the delimiter. An empty delimiter matches at once and gives an empty string.
    std::size_t at = until.empty() ? 0 : buffer_.find(until, from);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at);
      buffer_.erase(0, at + until.size());
      consumed();
      return out;
    }
    scanned_ = buffer_.size();
    // Comes after the search, so a delimiter already in the buffer counts even if it lies past
    // max.
    if (buffer_.size() > max) return std::nullopt;
    for (Step s = Step::waited; s != Step::received;) {
      s = step(true, deadline);
      if (s == Step::ended || s == Step::timedOut) return std::nullopt;
    }
  }
}

bool ClientSocket::flush(Clock::time_point deadline) {
  std::size_t left = queuedBytes();
  auto progressAt = Clock::now();
  while (left > 0) {
    auto now = Clock::now();
    if (now >= deadline || now - progressAt >= kStallLimit) return false;
    Step s = step(false, std::min(deadline, progressAt + kStallLimit));
    if (s == Step::ended) break;
    std::size_t nowLeft = queuedBytes();
    // A queue that went from 900 to 600 bytes restarts the stall clock; one that stayed level or
    // grew does not.
    if (nowLeft < left) progressAt = Clock::now();
    left = nowLeft;
  }
  // An empty queue alone proves nothing, since breakStreamLocked() and close() empty it too.
  std::lock_guard<std::mutex> lock(writeLock_);
  return queued_ == 0 && !broken_ && !isClosed_;
}

void ClientSocket::closeGracefully(std::chrono::milliseconds flushLimit) {
  if (flush(Clock::now() + flushLimit)) {
    {
      std::lock_guard<std::mutex> lock(writeLock_);
      if (!isClosed_ && !broken_) {
        if (tls_) tls_->shutdown();  // the closing alert, so that the peer knows the answer is whole
        ::shutdown(fd_, SHUT_WR);
      }
    }
    auto until = Clock::now() + kLinger;
    for (Step s = Step::waited; s != Step::ended && s != Step::timedOut;) {
      s = step(true, until);
      // Cleared in each round, so a peer that keeps sending cannot grow the buffer.
      buffer_.clear();
    }
    consumed();
  }
  close();
}

// The shutdown comes before closeRequested_ is set, while fd_ is surely still open, and a later
// write() stops at isClosed_. If the reading thread is inside a call, its leaveCall() releases the
// descriptor instead.
void ClientSocket::close() {
  {
    std::lock_guard<std::mutex> lock(writeLock_);
    if (isClosed_) return;
    isClosed_ = true;
    queue_.clear();
    sentOfFront_ = 0;
    queued_ = 0;
    overBoundSince_.reset();
    ::shutdown(fd_, SHUT_RDWR);
  }
  wake();
  std::lock_guard<std::mutex> fdLock(fdLock_);
  closeRequested_ = true;
  releaseDescriptorIfIdle();
}

// The place goes back after ::close(), so a connection is counted for as long as its descriptor is
// open. descriptorReleased_ prevents a second ::close(), which could hit a reused number.
void ClientSocket::releaseDescriptorIfIdle() {
  if (closeRequested_ && threadsInCall_ == 0 && !descriptorReleased_) {
    descriptorReleased_ = true;
    ::close(fd_);
    if (place_) place_->release();
  }
}

std::string ClientSocket::ipString(const sockaddr_storage& address) {
  char text[46] = {0};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  std::string s(text);
  // The prefix is seven characters long; what remains is the dotted IPv4 form.
  if (s.rfind("::ffff:", 0) == 0) s.erase(0, 7);
  return s;
}

}  // namespace td
