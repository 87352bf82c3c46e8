#include "Network/PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace td::PeerUser {

bool isLoopback(const std::string& ip) { return ip == "::1" || ip.rfind("127.", 0) == 0; }

namespace {

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Asks the kernel for the one TCP socket whose own end is `source` and whose far end is
// `destination` (the peer's socket, seen from the peer), and returns its owner.
std::optional<uid_t> ownerOf(int family, const sockaddr_storage& source, const sockaddr_storage& destination) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  Query q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.request.sdiag_family = uint8_t(family);
  q.request.sdiag_protocol = IPPROTO_TCP;
  q.request.idiag_states = ~0u;
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(source);
    const auto& d = reinterpret_cast<const sockaddr_in&>(destination);
    q.request.id.idiag_sport = s.sin_port;
    q.request.id.idiag_dport = d.sin_port;
    std::memcpy(q.request.id.idiag_src, &s.sin_addr, 4);
    std::memcpy(q.request.id.idiag_dst, &d.sin_addr, 4);
  } else {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(source);
    const auto& d = reinterpret_cast<const sockaddr_in6&>(destination);
    q.request.id.idiag_sport = s.sin6_port;
    q.request.id.idiag_dport = d.sin6_port;
    std::memcpy(q.request.id.idiag_src, &s.sin6_addr, 16);
    std::memcpy(q.request.id.idiag_dst, &d.sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof q)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t n = ::recv(nl, reply, sizeof reply, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      owner = message->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return owner;
}

// An IPv4 address carried in an IPv6 socket address, as a plain IPv4 socket address.
bool unmapped(const sockaddr_storage& in, sockaddr_storage& out) {
  if (in.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
  if (!IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return false;
  out = {};
  auto& b = reinterpret_cast<sockaddr_in&>(out);
  b.sin_family = AF_INET;
  b.sin_port = a.sin6_port;
  std::memcpy(&b.sin_addr, &a.sin6_addr.s6_addr[12], 4);
  return true;
}

}  // namespace

std::optional<uid_t> of(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
    return std::nullopt;
  // The peer's socket has the peer address as its own end and ours as its far end. An IPv4 peer
  // of an IPv6 listener has a socket of its own family.
  sockaddr_storage mine4{}, theirs4{};
  if (unmapped(mine, mine4) && unmapped(theirs, theirs4)) {
    if (auto owner = ownerOf(AF_INET, theirs4, mine4)) return owner;
  }
  if (mine.ss_family != AF_INET && mine.ss_family != AF_INET6) return std::nullopt;
  return ownerOf(mine.ss_family, theirs, mine);
}

}  // namespace td::PeerUser
