#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace td {

// The far end of one connection as the network front sees it before anyone is admitted.
struct PeerAddress {
  std::string ip;                     // the peer's address text (IPv4-mapped addresses as IPv4)
  std::optional<uid_t> localUser;     // for a loopback peer: the Unix user owning its socket, when known

  PeerAddress(std::string address, std::optional<uid_t> user = std::nullopt)
      : ip(std::move(address)), localUser(user) {}
  PeerAddress(const char* address) : ip(address) {}
};

}  // namespace td
