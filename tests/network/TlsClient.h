#pragma once
// A blocking TLS client for the network tests, as a browser would be: it checks the server's
// certificate against a CA file and a DNS name, sends one request and reads the reply to its end.
// Used on one thread.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace nettest {

struct TlsClient {
  struct Exchange {
    bool handshake = false;    // the server's certificate checked out and the handshake finished
    std::string early;         // what came after the handshake, before the request was sent
    std::string bytes;         // the decrypted reply
    bool closeNotify = false;  // the reply ended with the server's closing alert, not a bare close
    std::string error;         // OpenSSL's words when the handshake failed
  };

  // Over the connected socket fd (left open): the handshake for `name`, then `quiet` listening
  // for what the server sends unasked, then request, then everything until the stream ends or
  // `limit` passes without a byte.
  static Exchange exchange(int fd, const std::filesystem::path& caFile, const std::string& name,
                           const std::string& request, std::chrono::milliseconds limit = std::chrono::seconds(5),
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
    Exchange out;
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket with write(): a closed peer must not end the test
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
      out.error = "no client context";
      return out;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
    SSL_set_fd(ssl.get(), fd);
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
      char line[256] = {};
      ERR_error_string_n(ERR_get_error(), line, sizeof line);
      out.error = line;
      return out;
    }
    out.handshake = true;
    if (quiet.count() > 0) {
      timeval q{long(quiet.count() / 1000), long(quiet.count() % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &q, sizeof q);
      char buf[16384];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) out.early.append(buf, std::size_t(n));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ERR_clear_error();
    }
    if (!request.empty()) SSL_write(ssl.get(), request.data(), int(request.size()));
    for (;;) {
      char buf[16384];
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        out.bytes.append(buf, std::size_t(n));
        continue;
      }
      out.closeNotify = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    ERR_clear_error();
    return out;
  }
};

}  // namespace nettest
