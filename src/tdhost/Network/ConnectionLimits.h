#pragma once
// Caps on open connections: in total and per peer address. A granted place is held until the
// connection's descriptor is released.
//
// Threads: thread-safe; open() runs on the accept threads, the release on whichever thread lets
// the descriptor go. lock_ guards the counts and is held only to change them.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace td {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // Made with std::make_shared: every release function keeps the limits alive.
  ConnectionLimits(std::size_t total, std::size_t perAddress);

  // A release function for a new connection from ip, or nothing when a cap is reached. The
  // release function must be called exactly once.
  std::function<void()> open(const std::string& ip);

  std::size_t openCount();

  // A host for a few viewers: a browser opens up to six connections at a time, the viewer's
  // signaling socket stays open, and the tray agent polls the info API.
  static constexpr std::size_t kTotal = 128;
  static constexpr std::size_t kPerAddress = 32;

 private:
  const std::size_t total_;
  const std::size_t perAddress_;
  std::mutex lock_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> byAddress_;
};

}  // namespace td
