#pragma once
// Decides who may connect. Both operations are called on connection and accept threads,
// concurrently.
#include <optional>
#include <string>

#include "TDCore/PeerAddress.h"
#include "TDCore/PeerIdentity.h"

namespace td {

class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // Returns the caller's identity or throws AccessDenied with the reason in words. May wait for
  // an identity lookup.
  virtual PeerIdentity authorize(const PeerAddress& peer) = 0;
  // The reason for refusing a peer that could never be admitted, decided from its address alone
  // right after accept and without waiting; nothing when the request may go on to authorize().
  virtual std::optional<std::string> screen(const std::string& ip) { return std::nullopt; }
};

}  // namespace td
