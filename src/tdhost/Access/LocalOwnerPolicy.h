#pragma once
// Admits loopback peers as this machine's owner without asking anything; every other peer is
// decided by the wrapped policy. Fixed after creation: safe on any thread.
#include <memory>
#include <string>

#include "TDCore/AccessPolicy.h"

namespace td {

class LocalOwnerPolicy final : public AccessPolicy {
 public:
  LocalOwnerPolicy(std::shared_ptr<AccessPolicy> inner, std::string owner);

  PeerIdentity authorize(const std::string& ip) override;

 private:
  const std::shared_ptr<AccessPolicy> inner_;
  const std::string owner_;
};

}  // namespace td
