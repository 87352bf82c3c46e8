#pragma once
#include <string>

namespace td {

// Who connects from where; made by the access policies, kept by the viewer's session.
struct PeerIdentity {
  std::string login;
  std::string displayName;
  std::string node;
  std::string ip;
};

}  // namespace td
