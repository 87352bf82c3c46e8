#pragma once
// The self-updater's own errors: a fixed prefix per kind followed by a detail text.
// A request that never got an answer reads "Couldn't reach the update server: " + the reason;
// other errors of the platform (files) are not wrapped: they reach callers as they are.
#include <stdexcept>
#include <string>

namespace td {

class UpdateError : public std::runtime_error {
 public:
  enum class Kind { badFeed, download, verify, install, unreachable };

  UpdateError(Kind kind, std::string detail);

  static UpdateError badFeed(std::string detail) { return {Kind::badFeed, std::move(detail)}; }
  static UpdateError download(std::string detail) { return {Kind::download, std::move(detail)}; }
  static UpdateError verify(std::string detail) { return {Kind::verify, std::move(detail)}; }
  static UpdateError install(std::string detail) { return {Kind::install, std::move(detail)}; }
  // The feed or archive request got no answer (no connection, name not found, timeout): the
  // detail is the transfer library's description.
  static UpdateError unreachable(std::string detail) { return {Kind::unreachable, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The prefix of the kind followed by the detail, e.g. "update rejected: SHA-256 mismatch".
  std::string description() const { return what(); }

  static const char* prefix(Kind kind);

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace td
