/*
 * Joins a lead-in chosen by failure kind with the caller's detail into one message.
 */
#include "TDCore/UpdateError.h"

namespace td {

const char* UpdateError::prefix(Kind kind) {
  switch (kind) {
    case Kind::badFeed: return "bad update feed: ";
    case Kind::download: return "download failed: ";
    case Kind::verify: return "update rejected: ";
    case Kind::install: return "install failed: ";
    case Kind::unreachable: return "Couldn't reach the update server: ";
  }
  return "";
}

// The base class is initialised first, so detail is read before it is moved.
UpdateError::UpdateError(Kind kind, std::string detail)
    : std::runtime_error(prefix(kind) + detail), kind_(kind), detail_(std::move(detail)) {}

}  // namespace td
