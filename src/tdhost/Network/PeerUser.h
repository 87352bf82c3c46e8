#pragma once
// Who is at the other end of a local TCP connection: Linux tells the owner of every socket through
// the sock_diag netlink interface. Stateless; safe on any thread.
#include <sys/types.h>

#include <optional>
#include <string>

namespace td::PeerUser {

// True for the loopback addresses: "::1" and anything in 127.0.0.0/8.
bool isLoopback(const std::string& ip);

// The Unix user owning the peer's socket of the connected TCP socket fd, when that socket lives
// on this machine (in this network namespace); nothing when it cannot be found.
std::optional<uid_t> of(int fd);

}  // namespace td::PeerUser
