#pragma once
// The HTTP front: one GET per connection, each put to the access policy and then routed to the
// info API, the signaling WebSocket, the browser client files, or a short info page.
//
// Threads: created on the main thread at start-up and kept for the process's life. handle() runs
// on each connection's own thread; the fields are fixed after creation and read without locks.
// onSession is always called on the main queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Network/ClientSocket.h"
#include "Network/SignalingConnection.h"
#include "Network/TCPServer.h"
#include "TDCore/AccessPolicy.h"
#include "TDCore/PeerIdentity.h"

namespace td {

class HostServer : public std::enable_shared_from_this<HostServer> {
 public:
  using Api = std::function<std::optional<std::string>(const std::string& path)>;
  using OnSession = std::function<void(std::shared_ptr<SignalingConnection>, PeerIdentity)>;

  // One listener per host, in order; throws the first listener's AccessDenied. When onSession is
  // empty an accepted WebSocket stays open without a session until the peer closes it.
  static std::shared_ptr<HostServer> create(const std::vector<std::string>& hosts, uint16_t port,
                                            const std::filesystem::path& root,
                                            std::shared_ptr<AccessPolicy> access, bool webClient, Api api,
                                            OnSession onSession);

  const std::vector<std::unique_ptr<TCPServer>>& listeners() const { return tcp_; }

  // The largest request head read before the connection is dropped without an answer.
  static constexpr std::size_t kMaxHead = 65536;

  // The response bytes: status line, the fixed headers and the body.
  static std::string response(std::string_view status, std::string_view type, std::string_view body);
  // The Content-Type for a file name, by its extension.
  static std::string contentType(const std::filesystem::path& file);
  // The file a request path names inside root, or nothing when it would leave root.
  static std::optional<std::filesystem::path> fileInside(const std::filesystem::path& root,
                                                         const std::string& path);

 private:
  HostServer() = default;
  void handle(const std::shared_ptr<ClientSocket>& client);
  void respond(ClientSocket& client, std::string_view status, std::string_view type, std::string_view body);
  void serveFile(ClientSocket& client, const std::string& path);
  std::string inlineAssets(std::string_view indexHtml) const;

  std::vector<std::unique_ptr<TCPServer>> tcp_;
  std::filesystem::path root_;
  std::shared_ptr<AccessPolicy> access_;
  bool webClient_ = false;
  Api api_;
  OnSession onSession_;
};

}  // namespace td
