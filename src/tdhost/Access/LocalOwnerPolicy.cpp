/*
 * Splits peers by address: loopback ones are judged by the Unix user behind the connection, the
 * others by the wrapped policy. screen() sees only an address, so the user check has to wait for
 * authorize().
 */
#include "Access/LocalOwnerPolicy.h"

#include <pwd.h>

#include <vector>

#include "Network/PeerUser.h"
#include "PlatformWords.h"
#include "TDCore/AccessDenied.h"

namespace td {

namespace {
// "name (uid N)", or "uid N" for a user without a name.
std::string describeUser(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> text(4096);
  std::string number = "uid " + std::to_string(uid);
  // A user without an entry gives 0 with found left null, and an entry too big for the buffer
  // gives an error; both fall back to the bare number.
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (" + number + ")";
  return number;
}
}  // namespace

LocalOwnerPolicy::LocalOwnerPolicy(std::shared_ptr<AccessPolicy> inner, std::string owner, uid_t user)
    : inner_(std::move(inner)), owner_(std::move(owner)), user_(user) {}

void LocalOwnerPolicy::requireLocalUser(const PeerAddress& peer, uid_t user) {
  // An undetermined user is refused just like a wrong one, and this test must come first because
  // the next one dereferences localUser.
  if (!peer.localUser)
    throw AccessDenied("the user behind this local connection could not be determined; only " + describeUser(user) +
                       ", who runs tdhost, may connect from this computer");
  if (*peer.localUser != user)
    throw AccessDenied("this local connection belongs to " + describeUser(*peer.localUser) + "; only " +
                       describeUser(user) + ", who runs tdhost, may connect from this computer");
}

PeerIdentity LocalOwnerPolicy::authorize(const PeerAddress& peer) {
  if (PeerUser::isLoopback(peer.ip)) {
    requireLocalUser(peer, user_);
    // The owner string serves as both login and display name.
    return PeerIdentity{owner_, owner_, std::string(PlatformWords::thisMachine()), peer.ip};
  }
  return inner_->authorize(peer);
}

std::optional<std::string> LocalOwnerPolicy::screen(const std::string& ip) {
  if (PeerUser::isLoopback(ip)) return std::nullopt;
  return inner_->screen(ip);
}

}  // namespace td
