/*
 * Runs server-side TLS over a caller's socket through a small custom OpenSSL BIO whose callbacks
 * do the actual send() and recv(). When the socket would block, a callback sets a retry flag,
 * SSL_get_error() reports it as WANT_READ or WANT_WRITE, and result() turns that into -1 with
 * EAGAIN. accept() is repeated until it gives done or failed. After construction, the calls that
 * touch the SSL object take mutex_.
 */
#include "Network/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace td {

namespace {

// Empties the thread's error queue, oldest entry first. An empty result means OpenSSL queued
// nothing, which accept() covers with its own text.
std::string openSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// The socket under the session: OpenSSL's own socket BIO writes with write(), which raises SIGPIPE
// on a connection the peer has closed; this one sends with MSG_NOSIGNAL like the plain sockets.
int descriptorOf(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(descriptorOf(bio), data, std::size_t(size), MSG_NOSIGNAL);
  // Without the retry flag OpenSSL would take a full send buffer for a fatal error.
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return int(n);
}

int socketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(descriptorOf(bio), data, std::size_t(size), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return int(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure. Nothing is buffered here,
// so a flush has already succeeded.
long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tdhost socket");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, socketWrite);
    BIO_meth_set_read(m, socketRead);
    BIO_meth_set_ctrl(m, socketControl);
    BIO_meth_set_create(m, socketCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsSession::TlsSession(std::shared_ptr<SSL_CTX> context, int fd)
    : context_(std::move(context)), ssl_(context_ ? SSL_new(context_.get()) : nullptr, SSL_free) {
  BIO* bio = ssl_ && socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (!bio) throw std::runtime_error("TLS: " + openSslErrors());
  // The descriptor number itself is stored in the data pointer. No destroy callback is set, so
  // freeing the BIO leaves fd open.
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  SSL_set_bio(ssl_.get(), bio, bio);  // the session owns it from here
  SSL_set_accept_state(ssl_.get());
}

TlsSession::~TlsSession() = default;

TlsSession::Handshake TlsSession::accept() {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  int n = SSL_do_handshake(ssl_.get());
  if (n == 1) return Handshake::done;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ: return Handshake::wantRead;
    case SSL_ERROR_WANT_WRITE: return Handshake::wantWrite;
    default: {
      std::string why = openSslErrors();
      failure_ = why.empty() ? "the peer ended the handshake" : why;
      return Handshake::failed;
    }
  }
}

ssize_t TlsSession::result(int n, const char* what) {
  if (n > 0) return n;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:  // the peer's closing alert
      return 0;
    case SSL_ERROR_SYSCALL:
      // read() and write() zero errno beforehand, so 0 here means that no system call failed and
      // the stream just broke off; callers still need an error code.
      if (errno == 0) errno = ECONNRESET;
      return -1;
    default:
      failure_ = std::string(what) + ": " + openSslErrors();
      errno = EPROTO;
      return -1;
  }
}

ssize_t TlsSession::read(char* into, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  errno = 0;
  return result(SSL_read(ssl_.get(), into, int(std::min<std::size_t>(size, 1 << 30))), "TLS read");
}

ssize_t TlsSession::write(const char* from, std::size_t size) {
  // SSL_write() has undefined behaviour for zero bytes, so an empty write never reaches it.
  if (size == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  errno = 0;
  return result(SSL_write(ssl_.get(), from, int(std::min<std::size_t>(size, 1 << 30))), "TLS write");
}

bool TlsSession::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SSL_pending(ssl_.get()) > 0;
}

bool TlsSession::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool left = true;
  // Before the handshake is complete no closing alert can be sent, so the answer is true and the
  // caller need not try again.
  if (SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    int n = SSL_shutdown(ssl_.get());
    // 0: our alert is out and the peer's has not come yet, which nobody waits for here.
    left = n >= 0 || SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_WRITE;
  }
  ERR_clear_error();
  return left;
}

bool TlsSession::wantsWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SSL_want_write(ssl_.get());
}

}  // namespace td
