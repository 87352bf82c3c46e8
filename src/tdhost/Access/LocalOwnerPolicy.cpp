#include "Access/LocalOwnerPolicy.h"

namespace td {

LocalOwnerPolicy::LocalOwnerPolicy(std::shared_ptr<AccessPolicy> inner, std::string owner)
    : inner_(std::move(inner)), owner_(std::move(owner)) {}

PeerIdentity LocalOwnerPolicy::authorize(const std::string& ip) {
  if (ip == "::1" || ip.starts_with("127.")) return PeerIdentity{owner_, owner_, "this Mac", ip};
  return inner_->authorize(ip);
}

}  // namespace td
