/*
 * Decides on a tailnet peer from the login that whois reports for its address. authorize() tries
 * the cache, then joins a lookup already running for that address, and otherwise registers its own
 * and calls lookUp() without the lock. The outcome travels as an Answer holding either an identity
 * or a refusal, so that waiting threads can receive it through a shared future and each throw or
 * return for itself.
 */
#include "Access/TailscaleAccessPolicy.h"

#include <algorithm>
#include <exception>

#include "TDCore/AccessDenied.h"

namespace td {

namespace {
std::string lowerCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::set<std::string> lowerCasedSet(const std::set<std::string>& logins, const std::set<std::string>& except = {}) {
  std::set<std::string> out;
  for (const auto& l : logins) out.insert(lowerCased(l));
  // Names in except are erased as given, so they must already be lower-cased. With "Ann" and "bob"
  // in logins and "ann" in except, only "bob" remains.
  for (const auto& l : except) out.erase(l);
  return out;
}
}  // namespace

TailscaleAccessPolicy::TailscaleAccessPolicy(const std::set<std::string>& allowedLogins,
                                             const Tailscale::Client& client,
                                             std::function<Clock::time_point()> now)
    : TailscaleAccessPolicy(allowedLogins, {}, client, std::move(now)) {}

TailscaleAccessPolicy::TailscaleAccessPolicy(const std::set<std::string>& allowedLogins,
                                             const std::set<std::string>& viewOnlyLogins,
                                             const Tailscale::Client& client,
                                             std::function<Clock::time_point()> now)
    : allowed_(lowerCasedSet(allowedLogins)),
      viewOnly_(lowerCasedSet(viewOnlyLogins, allowed_)),
      client_(client),
      now_(std::move(now)) {}

std::optional<std::string> TailscaleAccessPolicy::screen(const std::string& ip) {
  if (!Tailscale::isTailnetAddress(ip)) return ip + " is not a tailnet address";
  return std::nullopt;
}

PeerIdentity TailscaleAccessPolicy::authorize(const PeerAddress& peer) {
  const std::string& ip = peer.ip;
  std::shared_future<Answer> pending;
  std::promise<Answer> mine;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = cache_.find(ip);
    // An entry exactly 60 s old no longer counts and leads to a new lookup.
    if (it != cache_.end() && now_() - it->second.stamp < cacheLifetime) return it->second.identity;
    if (!Tailscale::isTailnetAddress(ip)) throw AccessDenied(ip + " is not a tailnet address");
    auto running = inFlight_.find(ip);
    if (running != inFlight_.end()) {
      pending = running->second;
    } else {
      // Registered under the same lock as the search above, so two threads can't both find nothing
      // and start a whois for one address.
      inFlight_[ip] = mine.get_future().share();
    }
  }
  Answer answer;
  if (pending.valid()) {
    answer = pending.get();  // the running lookup ends within the tool's time limit
  } else {
    // Exceptions become a refusal here because the steps below must still run: leaving early would
    // keep the address in inFlight_ with a promise that was never given an answer.
    try {
      answer = lookUp(ip);
    } catch (const std::exception& e) {
      answer = {std::nullopt, AccessDenied("whois " + ip + " failed: " + e.what())};
    }
    // Caching and removal share one lock, so after a success a newcomer finds either the running
    // lookup or the cached identity, with no gap that would start another whois.
    std::lock_guard<std::mutex> guard(lock_);
    if (answer.identity) cache_[ip] = Entry{*answer.identity, now_()};
    inFlight_.erase(ip);
    mine.set_value(answer);
  }
  if (answer.refusal) throw *answer.refusal;
  return *answer.identity;
}

TailscaleAccessPolicy::Answer TailscaleAccessPolicy::lookUp(const std::string& ip) {
  Tailscale::WhoIs who;
  try {
    who = client_.whois(ip);
  } catch (const Tailscale::Failure& e) {
    // The first text is what the peer may see and leaves out the tool's output; the second keeps
    // the full message for the log.
    const std::string prefix = "whois " + ip + " failed: ";
    return {std::nullopt, AccessDenied(prefix + e.withoutToolOutput(), prefix + e.what())};
  } catch (const std::exception& e) {
    return {std::nullopt, AccessDenied("whois " + ip + " failed: " + e.what())};
  }
  PeerIdentity identity{who.login, who.displayName, who.node, ip};
  const std::string login = lowerCased(who.login);
  // Testing this set first is harmless for logins listed in both, since the constructor removed
  // them from viewOnly_. Fully allowed logins keep the role that PeerIdentity starts with.
  if (viewOnly_.count(login)) identity.role = PeerRole::view;
  else if (!allowed_.count(login))
    return {std::nullopt, AccessDenied((who.login.empty() ? std::string("unknown user") : who.login) + " on " +
                                       who.node + " is not allowed")};
  return {identity, std::nullopt};
}

}  // namespace td
