#pragma once
// Admits tailnet peers whose owning login (asked of `tailscale whois`) is in a fixed set, with full
// control, or in a second fixed set, for viewing only (a login in both sets has full control).
// Successful answers are cached per address for 60 seconds; refusals are never cached. At most one
// `whois` per address runs at a time: requests that arrive while it runs wait for its answer and
// share it, admission or refusal. A refusal shows the peer no words of the tool's own (they go to
// the log through AccessDenied::logText).
// Thread-safe: authorize() runs on many connection threads at once; `lock_` guards the cache and
// the lookups in flight and is never held while the tool runs.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>

#include "TDCore/AccessDenied.h"
#include "TDCore/AccessPolicy.h"
#include "TDCore/Tailscale.h"

namespace td {

class TailscaleAccessPolicy final : public AccessPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds cacheLifetime{60};

  // `client` and `now` are the Tailscale client and clock to use; the defaults are the process's own.
  explicit TailscaleAccessPolicy(const std::set<std::string>& allowedLogins,
                                 const Tailscale::Client& client = Tailscale::Client::shared(),
                                 std::function<Clock::time_point()> now = Clock::now);
  // The same with logins that are admitted for viewing only.
  TailscaleAccessPolicy(const std::set<std::string>& allowedLogins, const std::set<std::string>& viewOnlyLogins,
                        const Tailscale::Client& client = Tailscale::Client::shared(),
                        std::function<Clock::time_point()> now = Clock::now);

  PeerIdentity authorize(const PeerAddress& peer) override;
  std::optional<std::string> screen(const std::string& ip) override;

 private:
  struct Entry {
    PeerIdentity identity;
    Clock::time_point stamp;
  };
  // The answer of one whois: the identity, or the refusal.
  struct Answer {
    std::optional<PeerIdentity> identity;
    std::optional<AccessDenied> refusal;
  };
  Answer lookUp(const std::string& ip);

  const std::set<std::string> allowed_;   // lower-cased
  const std::set<std::string> viewOnly_;  // lower-cased, none of allowed_
  const Tailscale::Client& client_;
  const std::function<Clock::time_point()> now_;
  std::mutex lock_;
  std::map<std::string, Entry> cache_;
  std::map<std::string, std::shared_future<Answer>> inFlight_;  // by address
};

}  // namespace td
