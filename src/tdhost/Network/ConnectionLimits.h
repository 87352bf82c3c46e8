#pragma once
// The host's connection caps (ConnectionBudget) shared by its listeners. A granted place is held
// by its connection as a Place, pending until the connection's access check succeeds, and given
// back once when the connection's descriptor is released.
//
// Threads: thread-safe; open() runs on the accept threads, Place::admit() on the connection's own
// thread, Place::release() on whichever thread lets the descriptor go. lock_ guards the budget and
// every Place's state and is held only to change them.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Network/ConnectionBudget.h"

namespace td {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // One connection's place. Keeps the limits alive.
  class Place {
   public:
    Place(std::shared_ptr<ConnectionLimits> limits, std::string ip, ConnectionBudget::Pool pool)
        : limits_(std::move(limits)), ip_(std::move(ip)), pool_(pool) {}
    ~Place() { release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The connection's access check succeeded: it leaves the pending pool. Once; later calls and
    // calls after release() do nothing.
    void admit();
    // Gives the place back; only the first call counts.
    void release();

   private:
    const std::shared_ptr<ConnectionLimits> limits_;
    const std::string ip_;
    const ConnectionBudget::Pool pool_;
    bool admitted_ = false;  // under limits_->lock_
    bool released_ = false;  // under limits_->lock_
  };

  // Made with std::make_shared: every place keeps the limits alive. now: the clock (tests may turn it).
  explicit ConnectionLimits(ConnectionBudget::Rules rules = {},
                            std::function<ConnectionBudget::Clock::time_point()> now = ConnectionBudget::Clock::now)
      : now_(std::move(now)), budget_(rules) {}

  // A place for a new connection from ip, or null when a cap is reached (verdict, when given, then
  // says which).
  std::unique_ptr<Place> open(const std::string& ip, ConnectionBudget::Verdict* verdict = nullptr);

  std::size_t openCount();
  std::size_t pendingCount();

 private:
  const std::function<ConnectionBudget::Clock::time_point()> now_;
  std::mutex lock_;
  ConnectionBudget budget_;
};

}  // namespace td
