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
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = cache_.find(ip);
    if (it != cache_.end() && now_() - it->second.stamp < cacheLifetime) return it->second.identity;
  }
  if (!Tailscale::isTailnetAddress(ip)) throw AccessDenied(ip + " is not a tailnet address");

  Tailscale::WhoIs who;
  try {
    who = client_.whois(ip);
  } catch (const std::exception& e) {
    throw AccessDenied("whois " + ip + " failed: " + e.what());
  }
  PeerIdentity identity{who.login, who.displayName, who.node, ip};
  const std::string login = lowerCased(who.login);
  if (viewOnly_.count(login)) identity.role = PeerRole::view;
  else if (!allowed_.count(login))
    throw AccessDenied((who.login.empty() ? std::string("unknown user") : who.login) + " on " + who.node +
                       " is not allowed");
  std::lock_guard<std::mutex> guard(lock_);
  cache_[ip] = Entry{identity, now_()};
  return identity;
}

}  // namespace td
