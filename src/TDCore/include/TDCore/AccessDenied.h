#pragma once
// A plain error record whose text form is its description.
#include <stdexcept>
#include <string>

namespace td {

struct AccessDenied : std::runtime_error {
  explicit AccessDenied(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace td
