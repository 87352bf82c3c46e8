#pragma once
// Client of the `tailscale` command-line tool: runs it as a child process and reads its output.
// Stateless apart from the tool's location, which each Client finds once on first use. Every call
// blocks the calling thread until the child has exited (no time limit), so call it from background
// work or connection threads, never from the main thread. Safe to call from any thread at once.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace td::Tailscale {

// This machine, from `status --json`.
struct SelfInfo {
  std::string hostName;    // Tailscale host name; the computer's own name when absent
  std::string dnsName;     // MagicDNS name without leading/trailing dots; may be empty
  std::string ownerLogin;  // login of the machine's owner; empty when it can't be found
};

// A peer address, from `whois --json ADDR`.
struct WhoIs {
  std::string login;        // may be empty
  std::string displayName;  // may be empty
  std::string node;         // machine name; the address asked about when the tool gives none
};

// One entry of the machine list, from `status --json`.
struct Machine {
  std::string name, dnsName, ip, os, owner;
  bool online = false, isSelf = false;
};

// How traffic to a peer flows.
struct Path {
  bool direct = false;
  std::string via;  // "direct ADDR", "peer relay X", "DERP relay X", "relayed" or "local"
};

// The client's error. Its what() / description() is the sentence shown to users.
class Failure : public std::runtime_error {
 public:
  enum class Kind { notInstalled, command };
  static Failure notInstalled();
  static Failure command(const std::string& message);
  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  Failure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// Where the tool is looked for, in this order: the three macOS locations, then /usr/bin/tailscale.
const std::vector<std::string>& defaultLookupPaths();

// Runs the tool found at the first executable path of its lookup list. The process-wide client
// (shared()) uses defaultLookupPaths(); other lists exist for tests only.
class Client {
 public:
  explicit Client(std::vector<std::string> lookupPaths = defaultLookupPaths());
  static Client& shared();

  // The tool's absolute path, resolved on first use and then fixed for the life of the client.
  std::optional<std::string> cliPath() const;

  // Standard output of `tailscale ARGS...`. Throws Failure, or std::system_error when the child
  // can't be started.
  std::string run(const std::vector<std::string>& args) const;
  std::string ipv4() const;
  SelfInfo selfInfo() const;
  WhoIs whois(const std::string& ip) const;
  // No answer on any failure; never throws.
  std::optional<Path> pathTo(const std::string& ip) const;
  // Self first, then peers in the tool's order. magicDNSSuffix, when given, receives the suffix.
  std::vector<Machine> machines(std::string* magicDNSSuffix = nullptr) const;

 private:
  std::vector<std::string> lookupPaths_;
  mutable std::once_flag found_;
  mutable std::optional<std::string> cliPath_;
};

// The same operations on Client::shared().
std::string run(const std::vector<std::string>& args);
std::string ipv4();
SelfInfo selfInfo();
WhoIs whois(const std::string& ip);
std::optional<Path> pathTo(const std::string& ip);
std::vector<Machine> machines(std::string* magicDNSSuffix = nullptr);
std::optional<std::string> cliPath();

// Pure text test: 100.64.0.0/10 or fd7a:115c:a1e0::/48. Runs nothing.
bool isTailnetAddress(std::string_view ip);

}  // namespace td::Tailscale
