#pragma once
// How many connections may be open at once, by where they come from and whether their access
// check has succeeded yet. A connection is counted from accept on as pending; once its access check
// succeeds it is admitted; it is counted until its descriptor is released.
//
// The rules keep room that peers which were never let in cannot take:
// - pending connections from strangers (other computers whose address has not been let in lately)
//   have a pool of their own, in total and per address, so that silent or slow peers cannot hold
//   more than that while they wait for their head or their identity lookup; the rest of the total
//   stays for admitted connections and loopback;
// - an address is known while one of its connections is admitted and for rememberAdmitted after
//   that: its new connections are not held to the strangers' pool, so that strangers who fill that
//   pool do not keep an allowed login's browser from opening its next connection;
// - the last loopbackReserve places of the total are kept for loopback peers (this computer's own
//   tray agent and the owner's page), whatever other computers hold;
// - every connection counts toward the total and toward its address's cap.
// Admitting a connection never fails: it only leaves the pending pool.
//
// Threads: none of its own and not thread-safe; ConnectionLimits holds it under its lock.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace td {

class ConnectionBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::size_t total = 128;            // open connections at once
    std::size_t perAddress = 32;        // from one address, pending or admitted
    std::size_t pending = 64;           // from strangers, not yet admitted
    std::size_t pendingPerAddress = 8;  // of those, from one address
    std::size_t loopbackReserve = 16;   // places of the total that only loopback peers may take
    std::chrono::seconds rememberAdmitted{60};  // how long an address stays known after its last admission
  };

  // Where a connection was counted at open().
  enum class Pool { loopback, known, stranger };

  // The outcome of open(): counted in, or the cap a new connection would pass.
  enum class Verdict { opened, total, address, pending, pendingAddress, loopbackReserve };
  // Words for the log: which cap was reached.
  static std::string_view describe(Verdict verdict);

  explicit ConnectionBudget(Rules rules);

  // Counts a new connection from ip as pending (its pool, when opened, in *pool), or says which cap
  // stops it (then nothing changes).
  Verdict open(const std::string& ip, Clock::time_point now, Pool* pool = nullptr);
  // One pending connection of ip, counted in pool, passed its access check.
  void admit(const std::string& ip, Pool pool, Clock::time_point now);
  // One connection of ip, counted in pool, ended; admitted tells whether it had passed its check.
  void close(const std::string& ip, Pool pool, bool admitted, Clock::time_point now);

  std::size_t openCount() const { return open_; }
  // Pending connections in the strangers' pool.
  std::size_t pendingCount() const { return pendingStrangers_; }
  const Rules& rules() const { return rules_; }

 private:
  struct Counts {
    std::size_t open = 0;
    std::size_t pendingStranger = 0;
    std::size_t admitted = 0;
  };
  bool known(const std::string& ip, Clock::time_point now) const;
  void remember(const std::string& ip, Clock::time_point now);

  const Rules rules_;
  std::size_t open_ = 0;
  std::size_t remote_ = 0;            // open connections from other computers
  std::size_t pendingStrangers_ = 0;  // open connections in the strangers' pool, not yet admitted
  std::map<std::string, Counts> byAddress_;               // addresses with open connections
  std::map<std::string, Clock::time_point> lastAdmitted_;  // other computers' addresses, pruned past rememberAdmitted
};

}  // namespace td
