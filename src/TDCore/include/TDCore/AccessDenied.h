#pragma once
// A plain error record whose text form is its description: the reason in words, shown to the
// refused peer. The log may be told more (logText), such as what the `tailscale` tool itself said.
#include <stdexcept>
#include <string>

namespace td {

struct AccessDenied : std::runtime_error {
  explicit AccessDenied(const std::string& description, std::string logText = "")
      : std::runtime_error(description), logText_(std::move(logText)) {}
  std::string description() const { return what(); }
  // The reason as the log writes it: the description, or the fuller text when there is one.
  std::string logText() const { return logText_.empty() ? description() : logText_; }

 private:
  std::string logText_;
};

}  // namespace td
