#pragma once
// Admits everyone as the developer. Used only in the loopback-only development mode.
// No state: safe on any thread.
#include "TDCore/AccessPolicy.h"

namespace td {

class AllowAllPolicy final : public AccessPolicy {
 public:
  PeerIdentity authorize(const std::string& ip) override;
};

}  // namespace td
