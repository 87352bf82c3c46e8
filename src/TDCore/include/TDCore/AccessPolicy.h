#pragma once
// Decides who may connect. authorize() is called on connection threads, concurrently.
#include <string>

#include "TDCore/PeerIdentity.h"

namespace td {

class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // Returns the caller's identity or throws AccessDenied with the reason in words.
  virtual PeerIdentity authorize(const std::string& ip) = 0;
};

}  // namespace td
