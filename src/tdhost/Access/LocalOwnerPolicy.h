#pragma once
// Admits a loopback peer as this machine's owner without asking anything, but only when the other
// end of its connection belongs to the Unix user that runs tdhost; every other local user is
// refused. Every peer that is not on loopback is decided by the wrapped policy. Fixed after
// creation: safe on any thread.
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TDCore/AccessPolicy.h"

namespace td {

class LocalOwnerPolicy final : public AccessPolicy {
 public:
  // user is the Unix user whose local connections are the owner's (by default the one running tdhost).
  LocalOwnerPolicy(std::shared_ptr<AccessPolicy> inner, std::string owner, uid_t user = ::geteuid());

  PeerIdentity authorize(const PeerAddress& peer) override;
  std::optional<std::string> screen(const std::string& ip) override;

  // Throws AccessDenied unless peer is a local connection of user.
  static void requireLocalUser(const PeerAddress& peer, uid_t user);

 private:
  const std::shared_ptr<AccessPolicy> inner_;
  const std::string owner_;
  const uid_t user_;
};

}  // namespace td
