#include "Access/AllowAllPolicy.h"

namespace td {

PeerIdentity AllowAllPolicy::authorize(const std::string& ip) {
  return PeerIdentity{"dev", "Developer", "localhost", ip};
}

}  // namespace td
