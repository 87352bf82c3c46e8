/*
 * Puts a lock and a clock around the budget and hands out a Place for each connection counted in.
 * The Place keeps the address and pool from open(), so that its later admit() and release() change
 * the same counters.
 */
#include "Network/ConnectionLimits.h"

namespace td {

std::unique_ptr<ConnectionLimits::Place> ConnectionLimits::open(const std::string& ip,
                                                                ConnectionBudget::Verdict* verdict) {
  ConnectionBudget::Verdict outcome;
  ConnectionBudget::Pool pool = ConnectionBudget::Pool::stranger;
  {
    std::lock_guard<std::mutex> guard(lock_);
    outcome = budget_.open(ip, now_(), &pool);
  }
  if (verdict) *verdict = outcome;
  if (outcome != ConnectionBudget::Verdict::opened) return nullptr;
  return std::make_unique<Place>(shared_from_this(), ip, pool);
}

std::size_t ConnectionLimits::openCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return budget_.openCount();
}

std::size_t ConnectionLimits::pendingCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return budget_.pendingCount();
}

void ConnectionLimits::Place::admit() {
  std::lock_guard<std::mutex> guard(limits_->lock_);
  // A repeated call, or one that arrives after release(), must not count the connection as
  // admitted again.
  if (admitted_ || released_) return;
  admitted_ = true;
  limits_->budget_.admit(ip_, pool_, limits_->now_());
}

void ConnectionLimits::Place::release() {
  std::lock_guard<std::mutex> guard(limits_->lock_);
  if (released_) return;
  released_ = true;
  // admitted_ tells the budget whether to lower the admitted or the pending count.
  limits_->budget_.close(ip_, pool_, admitted_, limits_->now_());
}

}  // namespace td
