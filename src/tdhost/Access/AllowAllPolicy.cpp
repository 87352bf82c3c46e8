/*
 * Gives every peer that passes the shared local-user check one fixed identity; a failed check
 * throws.
 */
#include "Access/AllowAllPolicy.h"

#include "Access/LocalOwnerPolicy.h"

namespace td {

PeerIdentity AllowAllPolicy::authorize(const PeerAddress& peer) {
  LocalOwnerPolicy::requireLocalUser(peer, user_);
  return PeerIdentity{"dev", "Developer", "localhost", peer.ip};
}

}  // namespace td
