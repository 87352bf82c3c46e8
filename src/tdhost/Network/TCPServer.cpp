#include "Network/TCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "Network/RefusedPeers.h"
#include "TDCore/AccessDenied.h"
#include "TDCore/Log.h"

namespace td {

struct TCPServer::Loop {
  // One connection's thread; finished is set as the thread's last step.
  struct Connection {
    std::thread thread;
    std::weak_ptr<ClientSocket> socket;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  int fd = -1;
  int stopFd = -1;
  OnClient onClient;
  Gate gate;
  std::mutex lock;                  // guards connections
  std::list<Connection> connections;  // started by the accept thread, joined by it or the destructor
  std::atomic<bool> stopping{false};
};

namespace {

using Clock = std::chrono::steady_clock;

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

// Waits for the threads of connections that have ended.
void reapFinished(TCPServer::Loop& loop) {
  std::list<TCPServer::Loop::Connection> done;
  {
    std::lock_guard<std::mutex> guard(loop.lock);
    for (auto it = loop.connections.begin(); it != loop.connections.end();) {
      auto next = std::next(it);
      if (*it->finished) done.splice(done.end(), loop.connections, it);
      it = next;
    }
  }
  for (auto& c : done) c.thread.join();  // each has returned already or is about to
}

void startConnection(const std::shared_ptr<TCPServer::Loop>& loop, int fd, const std::string& ip,
                     std::unique_ptr<ConnectionLimits::Place> place) {
  auto client = std::make_shared<ClientSocket>(fd, ip, std::move(place));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  reapFinished(*loop);
  std::lock_guard<std::mutex> guard(loop->lock);
  auto& entry = loop->connections.emplace_back();
  entry.socket = client;
  entry.finished = std::make_shared<std::atomic<bool>>(false);
  try {
    entry.thread = std::thread([onClient = loop->onClient, client, finished = entry.finished]() mutable {
      try {
        onClient(client);
      } catch (...) {
        client->close();
      }
      client.reset();
      *finished = true;
    });
  } catch (const std::system_error&) {
    // No thread could be started for it (resource limit): drop this connection only.
    loop->connections.pop_back();
    client->close();
  }
}

void acceptLoop(std::shared_ptr<TCPServer::Loop> loop) {
  pthread_setname_np(pthread_self(), "tdhost.accept");
  RefusedPeers refused(TCPServer::kMaxRefusedPending, TCPServer::kRefusedLinger);
  // On a TLS listener the current context, asked for each refused peer.
  auto tlsContext = [&loop]() -> std::shared_ptr<SSL_CTX> { return loop->gate.tls ? loop->gate.tls() : nullptr; };
  auto lastBusyLog = Clock::time_point{};
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({loop->fd, POLLIN, 0});
    fds.push_back({loop->stopFd, POLLIN, 0});
    refused.addPollEntries(fds);
    int timeout = refused.timeout();
    bool connectionsOpen;
    {
      std::lock_guard<std::mutex> guard(loop->lock);
      connectionsOpen = !loop->connections.empty();
    }
    // While connections are open, look for ended ones once a second and wait for their threads.
    if (connectionsOpen && (timeout < 0 || timeout > 1000)) timeout = 1000;
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (loop->stopping) break;
    if (ready < 0 && errno != EINTR) break;
    refused.serve(fds, 2);
    if (connectionsOpen) reapFinished(*loop);
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;

    sockaddr_storage address{};
    socklen_t length = sizeof address;  // 128 bytes: room for any family
    int fd = ::accept4(loop->fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (!retryable(err)) break;
      if (resourceShortage(err)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string ip = ClientSocket::ipString(address);
    if (loop->gate.refuse) {
      if (auto answer = loop->gate.refuse(ip)) {
        refused.add(fd, std::move(*answer), tlsContext());
        continue;
      }
    }
    std::unique_ptr<ConnectionLimits::Place> place;
    if (loop->gate.limits) {
      ConnectionBudget::Verdict verdict;
      place = loop->gate.limits->open(ip, &verdict);
      if (!place) {
        if (Clock::now() - lastBusyLog >= std::chrono::seconds(10)) {
          lastBusyLog = Clock::now();
          log("too many connections: refusing " + ip + ", " + std::string(ConnectionBudget::describe(verdict)) +
              " (" + std::to_string(loop->gate.limits->openCount()) + " open, " +
              std::to_string(loop->gate.limits->pendingCount()) + " of strangers not yet let in)");
        }
        refused.add(fd, loop->gate.busyReply, tlsContext());
        continue;
      }
    }
    startConnection(loop, fd, ip, std::move(place));
  }
  // The listening socket stays open (no longer served) until the destructor, which closes both
  // descriptors once this thread has ended: closing stopFd here would race with its write.
}

}  // namespace

TCPServer::TCPServer(const std::string& host, uint16_t port, OnClient onClient, Gate gate) {
  bool v6 = host.find(':') != std::string::npos;
  int family = v6 ? AF_INET6 : AF_INET;
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) failWith("eventfd: " + errorText(errno));

  loop_ = std::make_shared<Loop>();
  loop_->fd = fd_;
  loop_->stopFd = stopFd;
  loop_->onClient = std::move(onClient);
  loop_->gate = std::move(gate);
  acceptThread_ = std::thread(acceptLoop, loop_);
}

TCPServer::~TCPServer() {
  if (!loop_) return;
  loop_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(loop_->stopFd, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  // Ends every connection still open and waits for its thread. A connection thread that lets go
  // of the last reference to this server cannot wait for itself: it is left to finish alone.
  std::list<Loop::Connection> connections;
  {
    std::lock_guard<std::mutex> guard(loop_->lock);
    connections.swap(loop_->connections);
  }
  for (auto& c : connections)
    if (auto socket = c.socket.lock()) socket->close();
  for (auto& c : connections) {
    if (c.thread.get_id() == std::this_thread::get_id()) c.thread.detach();
    else if (c.thread.joinable()) c.thread.join();
  }
  // The accept thread has ended: nothing else uses the descriptors now.
  ::close(loop_->fd);
  ::close(loop_->stopFd);
}

uint16_t TCPServer::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace td
