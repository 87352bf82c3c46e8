#pragma once
// The HTTP front: one GET per connection, each put to the access policy and then routed to the
// info API, the signaling WebSocket, the browser client files, or a short info page.
//
// Peers that can never be admitted are refused right after accept; connections are capped in
// total and per address, and those of strangers (other computers not let in lately) have a smaller
// pool of their own until their access check succeeds, so that they never take the room of
// loopback peers and admitted logins (ConnectionBudget);
// a request head must arrive within kHeadTimeout, after which the identity lookup is bounded by the
// Tailscale client's time limit; signaling sessions are capped in total and per identity.
//
// Threads: created on the main thread at start-up and kept for the process's life. handle() runs
// on each connection's own thread; the fields are fixed after creation and read without locks,
// except the session counts and the own host names, which have locks of their own. onSession is always called on the main
// queue.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Network/ClientSocket.h"
#include "Network/ConnectionLimits.h"
#include "Network/SignalingConnection.h"
#include "Network/TCPServer.h"
#include "TDCore/AccessPolicy.h"
#include "TDCore/PeerIdentity.h"

namespace td {

class HostServer : public std::enable_shared_from_this<HostServer> {
 public:
  using Api = std::function<std::optional<std::string>(const std::string& path)>;
  using OnSession = std::function<void(std::shared_ptr<SignalingConnection>, PeerIdentity)>;

  // Viewers that take the same stream share its encoder, but each still costs its own packetising
  // and connection.
  static constexpr std::size_t kMaxSessions = 16;
  static constexpr std::size_t kMaxSessionsPerIdentity = 8;

  struct Limits {
    // A host for a few viewers: a browser opens up to six connections at a time, the viewer's
    // signaling socket stays open, and the tray agent polls the info API over loopback.
    ConnectionBudget::Rules connections;
    std::size_t sessions = kMaxSessions;
    std::size_t sessionsPerIdentity = kMaxSessionsPerIdentity;

    // Room for `viewers` sessions at once, one login holding at most half of them.
    static Limits forViewers(std::size_t viewers) {
      Limits limits;
      limits.sessions = viewers;
      limits.sessionsPerIdentity = std::max<std::size_t>(1, viewers / 2);
      return limits;
    }
  };

  // Listeners that speak TLS (--https): the addresses, the current server context (asked for each
  // new connection, so that a renewed certificate serves the next one) and the certificate's name,
  // to which plain HTTP requests on those listeners are sent on. Peers refused on those listeners
  // read the refusal inside TLS when they came with TLS, and in plain text when they did not.
  struct Tls {
    std::vector<std::string> hosts;
    std::function<std::shared_ptr<SSL_CTX>()> context;
    std::string name;
  };

  // One listener per host, in order, all on one port (with port 0, the one the first listener was
  // given); throws the first listener's AccessDenied. When onSession is
  // empty an accepted WebSocket stays open without a session until the peer closes it.
  // names: further names of this machine (its MagicDNS names) that a web page's Host may use
  // besides the listen addresses and "localhost".
  static std::shared_ptr<HostServer> create(const std::vector<std::string>& hosts, uint16_t port,
                                            const std::filesystem::path& root,
                                            std::shared_ptr<AccessPolicy> access, bool webClient, Api api,
                                            OnSession onSession, std::vector<std::string> names,
                                            Limits limits, Tls tls = {});
  static std::shared_ptr<HostServer> create(const std::vector<std::string>& hosts, uint16_t port,
                                            const std::filesystem::path& root,
                                            std::shared_ptr<AccessPolicy> access, bool webClient, Api api,
                                            OnSession onSession, std::vector<std::string> names = {});

  const std::vector<std::unique_ptr<TCPServer>>& listeners() const { return tcp_; }
  // The port every listener is bound to.
  uint16_t port() const { return tcp_.empty() ? 0 : tcp_.front()->port(); }

  // The largest request head read before the connection is dropped without an answer.
  static constexpr std::size_t kMaxHead = 65536;
  // How long a peer has to send its whole request head.
  static constexpr std::chrono::seconds kHeadTimeout{10};
  // How long an answer may take to leave before the connection is dropped.
  static constexpr std::chrono::seconds kAnswerTimeout{10};

  // The Host values a web page of this host can send: each of names (addresses, IPv6 in
  // brackets) with ":" and the port, lower-cased; without the port too when it is 80.
  static std::set<std::string> ownHostValues(const std::vector<std::string>& names, uint16_t port);

  // The response bytes: status line, the fixed headers and the body.
  static std::string response(std::string_view status, std::string_view type, std::string_view body);
  // The Content-Type for a file name, by its extension.
  static std::string contentType(const std::filesystem::path& file);
  // The file a request path names inside root, or nothing when it would leave root.
  static std::optional<std::filesystem::path> fileInside(const std::filesystem::path& root,
                                                         const std::string& path);

 private:
  HostServer() = default;
  void handle(const std::shared_ptr<ClientSocket>& client, bool secure);
  // The reply to a plain HTTP request on a TLS listener: the same address over HTTPS.
  std::string httpsRedirect(const std::string& target) const;
  void serveWebSocket(const std::shared_ptr<ClientSocket>& client, const std::string& key, const PeerIdentity& identity);
  // The refusal for one more session of login, or nothing after counting it in.
  std::optional<std::string> openSession(const std::string& login);
  void closeSession(const std::string& login);
  void respond(ClientSocket& client, std::string_view status, std::string_view type, std::string_view body);
  void serveFile(ClientSocket& client, const std::string& path);
  std::string inlineAssets(std::string_view indexHtml) const;

  std::vector<std::unique_ptr<TCPServer>> tcp_;
  std::filesystem::path root_;
  std::shared_ptr<AccessPolicy> access_;
  bool webClient_ = false;
  Api api_;
  OnSession onSession_;
  bool isOwnHost(const std::string& loweredHost);
  std::mutex ownHostsLock_;          // guards ownHosts_, set once more after start when the port was 0
  std::set<std::string> ownHosts_;
  Limits limits_;
  Tls tls_;
  uint16_t port_ = 0;
  std::shared_ptr<ConnectionLimits> connections_;

  std::mutex sessionsLock_;
  std::size_t sessions_ = 0;                        // under sessionsLock_
  std::map<std::string, std::size_t> sessionsByLogin_;  // lower-cased login; under sessionsLock_
};

}  // namespace td
