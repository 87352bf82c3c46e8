#pragma once
// Small blocking socket helpers for the network tests. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace nettest {

using namespace std::chrono_literals;

// A connected TCP client socket, closed on destruction.
struct Client {
  int fd = -1;
  Client() = default;
  explicit Client(int f) : fd(f) {}
  Client(Client&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Client& operator=(Client&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }

  bool send(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  // Exactly n bytes within the time limit, or nothing.
  std::optional<std::string> recvExactly(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) return std::nullopt;
      out.append(buf, std::size_t(r));
    }
    return out;
  }

  struct Drained {
    std::string bytes;
    bool closed = false;  // the peer closed (end of stream or reset) within the limit
  };
  // Everything the peer sends until it closes, or until the time limit.
  Drained recvUntilClosed(std::chrono::milliseconds limit = 5000ms) const {
    Drained d;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return d;
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, int(left.count()));
      if (pr <= 0) return d;
      char buf[65536];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        d.closed = true;
        return d;
      }
      d.bytes.append(buf, std::size_t(r));
    }
  }
};

// host:port as a socket address (IPv6 when host has a colon).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool v6 = false;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress socketAddress(const std::string& host, uint16_t port) {
  SocketAddress address;
  address.v6 = host.find(':') != std::string::npos;
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    address.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    address.length = sizeof *a;
  }
  return address;
}

inline Client connectTo(const std::string& host, uint16_t port) {
  auto address = socketAddress(host, port);
  int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Client();
  if (::connect(fd, address.get(), address.length) != 0) {
    ::close(fd);
    return Client();
  }
  return Client(fd);
}

// A port that was free a moment ago on host (bind port 0, read it back, release it).
inline uint16_t freePort(const std::string& host) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  ::close(fd);
  return port;
}

// A client frame: FIN as given, masked with a random key (or unmasked when masked is false).
inline std::string clientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
  static std::mt19937 rng(12345);
  std::string out;
  out.push_back(char((fin ? 0x80 : 0) | opcode));
  uint64_t n = payload.size();
  uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    out.push_back(char(m | n));
  } else if (n <= 65535) {
    out.push_back(char(m | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(m | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(char((n >> s) & 0xFF));
  }
  char key[4];
  for (char& k : key) k = char(rng());
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? char(payload[i] ^ key[i & 3]) : payload[i]);
  return out;
}

// The head of a frame that announces length bytes, masked, without its key or payload.
inline std::string announce(uint8_t opcode, uint64_t length) {
  std::string out;
  out.push_back(char(0x80 | opcode));
  out.push_back(char(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) out.push_back(char((length >> s) & 0xFF));
  return out;
}

struct ServerFrame {
  uint8_t b0 = 0;
  std::string payload;
};
// Reads one (unmasked) server frame.
inline std::optional<ServerFrame> readServerFrame(const Client& c, std::chrono::milliseconds limit = 5000ms) {
  auto head = c.recvExactly(2, limit);
  if (!head) return std::nullopt;
  ServerFrame f;
  f.b0 = uint8_t((*head)[0]);
  uint64_t n = uint8_t((*head)[1]) & 0x7F;
  if (n >= 126) {
    auto ext = c.recvExactly(n == 126 ? 2 : 8, limit);
    if (!ext) return std::nullopt;
    n = 0;
    for (char ch : *ext) n = (n << 8) | uint8_t(ch);
  }
  auto body = c.recvExactly(std::size_t(n), limit);
  if (!body) return std::nullopt;
  f.payload = std::move(*body);
  return f;
}

// Iterates the default main context on this thread until pred holds or the limit passes.
template <class Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

}  // namespace nettest
