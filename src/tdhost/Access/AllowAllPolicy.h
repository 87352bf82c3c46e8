#pragma once
// Admits, as the developer, every local connection of the Unix user that runs tdhost. Used only
// in the loopback-only development mode. No changing state: safe on any thread.
#include <sys/types.h>
#include <unistd.h>

#include "TDCore/AccessPolicy.h"

namespace td {

class AllowAllPolicy final : public AccessPolicy {
 public:
  explicit AllowAllPolicy(uid_t user = ::geteuid()) : user_(user) {}
  PeerIdentity authorize(const PeerAddress& peer) override;

 private:
  const uid_t user_;
};

}  // namespace td
