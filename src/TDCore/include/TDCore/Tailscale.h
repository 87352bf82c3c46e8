#pragma once
// Client of the `tailscale` command-line tool: runs it as a child process and reads its output.
// Each Client finds the tool once on first use and keeps it within bounds (Limits): a child that
// has not finished after the timeout, or that prints more than the output limit, is killed (with
// everything it started) and the call fails; at most maxRunning children of a client run at once,
// and a call waits for a free slot only until its own deadline. A call given a stop token ends as
// soon as a stop is requested, killing its child. Every call blocks the calling thread until then,
// so call it from background work or connection threads, never from the main thread. Safe to call
// from any thread at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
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

// The client's error. Its what() / description() is the whole sentence, for the log.
class Failure : public std::runtime_error {
 public:
  enum class Kind { notInstalled, command };
  static Failure notInstalled();
  static Failure command(const std::string& message);
  // A command that exited with an error: "<summary>: <complaint>", where the complaint is the
  // tool's own standard error.
  static Failure commandFailed(const std::string& summary, const std::string& complaint);
  Kind kind() const { return kind_; }
  std::string description() const { return what(); }
  // The sentence without the tool's own words (for whoever should not read them, such as a
  // refused peer).
  const std::string& withoutToolOutput() const { return summary_; }

 private:
  Failure(Kind kind, const std::string& text, std::string summary)
      : std::runtime_error(text), kind_(kind), summary_(std::move(summary)) {}
  Kind kind_;
  std::string summary_;
};

// How far a client lets the tool go.
struct Limits {
  std::chrono::milliseconds timeout{5000};  // from the call to the child's exit, waiting for a slot included
  size_t maxOutput = size_t(4) << 20;       // bytes of standard output and standard error together
  int maxRunning = 8;                       // children of one client at once
};

// Where the tool is looked for, in this order: the three macOS locations, then /usr/bin/tailscale.
const std::vector<std::string>& defaultLookupPaths();

// Runs the tool found at the first executable path of its lookup list. The process-wide client
// (shared()) uses defaultLookupPaths(); other lists exist for tests only.
class Client {
 public:
  explicit Client(std::vector<std::string> lookupPaths = defaultLookupPaths(), Limits limits = {});
  static Client& shared();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The tool's absolute path, resolved on first use and then fixed for the life of the client.
  std::optional<std::string> cliPath() const;
  const Limits& limits() const { return limits_; }

  // Standard output of `tailscale ARGS...`. Throws Failure (also when the tool takes too long,
  // prints too much, no slot frees in time or `stop` is requested), or std::system_error when the
  // child can't be started.
  std::string run(const std::vector<std::string>& args, std::stop_token stop = {}) const;
  std::string ipv4() const;
  SelfInfo selfInfo() const;
  WhoIs whois(const std::string& ip) const;
  // No answer on any failure; never throws.
  std::optional<Path> pathTo(const std::string& ip, std::stop_token stop = {}) const;
  // Has the tool write the TLS certificate (with its chain) and the private key of this machine's
  // MagicDNS name `domain` to the two files (`tailscale cert`). Throws as run().
  void cert(const std::string& domain, const std::string& certFile, const std::string& keyFile) const;
  // Self first, then peers in the tool's order. magicDNSSuffix, when given, receives the suffix.
  std::vector<Machine> machines(std::string* magicDNSSuffix = nullptr) const;

  // Kills every child running now, with whatever it started (for a process that exits at once);
  // the calls that ran them fail as if the tool had ended on its own.
  void killRunning() const;

 private:
  class Slot;

  const std::vector<std::string> lookupPaths_;
  const Limits limits_;
  mutable std::once_flag found_;
  mutable std::optional<std::string> cliPath_;
  mutable std::mutex slotMutex_;  // guards running_ and children_
  mutable std::condition_variable_any slotFree_;
  mutable int running_ = 0;
  mutable std::set<int> children_;  // process ids of the children not yet reaped
};

// The same operations on Client::shared().
std::string run(const std::vector<std::string>& args);
std::string ipv4();
SelfInfo selfInfo();
WhoIs whois(const std::string& ip);
std::optional<Path> pathTo(const std::string& ip, std::stop_token stop = {});
std::vector<Machine> machines(std::string* magicDNSSuffix = nullptr);
std::optional<std::string> cliPath();

// The readers of the tool's output behind the calls above: pure functions of the text (and of the
// address asked about), run nothing. They throw Failure, or the JSON parser's own error for text
// that is not JSON at all. readIPv4 gives nothing when the output holds no address line.
std::optional<std::string> readIPv4(std::string_view ipOutput);
SelfInfo readSelfInfo(std::string_view statusJson);
WhoIs readWhoIs(std::string_view whoisJson, const std::string& ip);
std::optional<Path> readPath(std::string_view statusJson, const std::string& ip);
std::vector<Machine> readMachines(std::string_view statusJson, std::string* magicDNSSuffix = nullptr);

// Pure text test: 100.64.0.0/10 or fd7a:115c:a1e0::/48. Runs nothing.
bool isTailnetAddress(std::string_view ip);

}  // namespace td::Tailscale
