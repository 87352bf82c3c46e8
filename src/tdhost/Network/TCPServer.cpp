#include "Network/TCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "TDCore/AccessDenied.h"

namespace td {

struct TCPServer::Loop {
  int fd = -1;
  OnClient onClient;
  std::atomic<bool> stopping{false};
};

namespace {

std::string errorText(int err) { return std::strerror(err); }

// Errors after which accepting again makes sense: an interrupted call, a connection that failed
// before it was taken (Linux reports the pending network errors of the new connection here), or
// a momentary lack of descriptors or memory, which must not stop the host from serving for good.
bool retryable(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EMFILE: case ENFILE:
    case ENOBUFS: case ENOMEM: case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

void acceptLoop(std::shared_ptr<TCPServer::Loop> loop) {
  pthread_setname_np(pthread_self(), "tdhost.accept");
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;  // 128 bytes: room for any family
    int fd = ::accept4(loop->fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (loop->stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      int err = errno;
      if (!retryable(err)) break;
      if (resourceShortage(err)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto client = std::make_shared<ClientSocket>(fd, ClientSocket::ipString(address));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval sendTimeout{ClientSocket::kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    try {
      std::thread([onClient = loop->onClient, client] {
        try {
          onClient(client);
        } catch (...) {
          client->close();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started for it (resource limit): drop this connection only.
      client->close();
    }
  }
  if (loop->stopping) ::close(loop->fd);
}

}  // namespace

TCPServer::TCPServer(const std::string& host, uint16_t port, OnClient onClient) {
  bool v6 = host.find(':') != std::string::npos;
  int family = v6 ? AF_INET6 : AF_INET;
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw AccessDenied("socket: " + errorText(errno));
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  sockaddr_storage address{};
  socklen_t length;
  int converted;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_flowinfo = 0;
    a->sin6_scope_id = 0;
    errno = 0;
    converted = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    errno = 0;
    converted = inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // inet_pton sets no error number for text that is not an address: report it as invalid.
  auto failWith = [this](std::string message) {
    ::close(fd_);
    fd_ = -1;
    throw AccessDenied(message);
  };
  if (converted != 1) failWith("bad address " + host + ": " + errorText(errno ? errno : EINVAL));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0)
    failWith("bind " + host + ":" + std::to_string(port) + ": " + errorText(errno));
  if (::listen(fd_, 32) != 0) failWith("listen: " + errorText(errno));

  loop_ = std::make_shared<Loop>();
  loop_->fd = fd_;
  loop_->onClient = std::move(onClient);
  std::thread(acceptLoop, loop_).detach();
}

TCPServer::~TCPServer() {
  if (!loop_) return;
  loop_->stopping = true;
  // Wakes the blocked accept() with an error; the accept thread then releases the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
}

uint16_t TCPServer::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace td
