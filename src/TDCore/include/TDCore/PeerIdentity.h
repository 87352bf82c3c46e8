#pragma once
#include <string>

namespace td {

// What an admitted viewer may do: drive the mouse, keyboard and clipboard, or only watch.
enum class PeerRole { control, view };

// Who connects from where, and with which role; made by the access policies, kept by the viewer's
// session.
struct PeerIdentity {
  std::string login;
  std::string displayName;
  std::string node;
  std::string ip;
  PeerRole role = PeerRole::control;

  bool viewOnly() const { return role == PeerRole::view; }
};

}  // namespace td
