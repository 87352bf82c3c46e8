/*
 * Opens the listeners and carries each accepted connection from its first byte to its answer.
 * create() fills the shared fields and makes the listeners, whose callbacks lead into handle().
 * There the order is fixed: TLS or plain, request head, access check, redirect, Origin check,
 * routing; a step that refuses also ends the connection. HTTP answers close the connection, while
 * a WebSocket keeps its thread in serveWebSocket() until its read loop ends. A session counted by
 * openSession() must be given back once through closeSession().
 */
#include "Network/HostServer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "Network/HttpRequest.h"
#include "Network/PeerUser.h"
#include "Network/WebSocket.h"
#include "TDCore/AccessDenied.h"
#include "TDCore/Log.h"
#include "TDCore/MainQueue.h"

namespace td {

namespace {

constexpr std::string_view kNotFound = "Not found\n";
constexpr std::string_view kInfoPage = "This is a Tarn Desktop host. Connect with the Tarn Desktop app.\n";

std::string lowered(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing file and a directory
  // both give nothing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  // An empty file sets failbit on data, not on in, so it comes back as an empty string and not as
  // a missing file.
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(data).str();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains from isn't
  // replaced again: "a" to "aa" in "a" resumes at 2 and ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Works on the text alone. Trailing slashes go, so that /srv/web/ and /srv/web give the same base,
// but a lone / stays.
std::filesystem::path standardized(const std::filesystem::path& p) {
  auto s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::shared_ptr<HostServer> HostServer::create(const std::vector<std::string>& hosts, uint16_t port,
                                               const std::filesystem::path& root,
                                               std::shared_ptr<AccessPolicy> access, bool webClient, Api api,
                                               OnSession onSession, std::vector<std::string> names,
                                               Limits limits, Tls tls) {
  // The constructor is private, so std::make_shared can't reach it.
  std::shared_ptr<HostServer> server(new HostServer());
  server->root_ = standardized(root);
  server->access_ = std::move(access);
  server->webClient_ = webClient;
  server->api_ = std::move(api);
  server->onSession_ = std::move(onSession);
  names.insert(names.begin(), "localhost");
  names.insert(names.begin(), hosts.begin(), hosts.end());
  server->ownHosts_ = ownHostValues(names, port);
  server->limits_ = limits;
  server->connections_ = std::make_shared<ConnectionLimits>(limits.connections);

  TCPServer::Gate gate;
  // Judges by the address alone. An empty result lets the connection go on to handle(), where
  // authorize() decides; a reason becomes a finished 403 reply.
  gate.refuse = [access = server->access_](const std::string& ip) -> std::optional<std::string> {
    auto reason = access->screen(ip);
    if (!reason) return std::nullopt;
    log("denied " + ip + ": " + *reason);
    return response("403 Forbidden", "text/plain", "Forbidden: " + *reason + "\n");
  };
  gate.limits = server->connections_;
  gate.busyReply = response("503 Service Unavailable", "text/plain", "Busy: too many connections to this computer\n");
  // The server owns its listeners, so a shared pointer in their callbacks would form a cycle and
  // keep it alive. A client that arrives when the server is gone is closed.
  std::weak_ptr<HostServer> weak = server;
  // Noted now because the loop overwrites port with the one the first listener got.
  const bool systemPicksPort = port == 0;
  server->tls_ = std::move(tls);
  for (const auto& host : hosts) {
    // Compared as exact text, so an address must be spelled the same in tls.hosts and hosts.
    const bool secure = std::count(server->tls_.hosts.begin(), server->tls_.hosts.end(), host) > 0;
    // A TLS listener refuses inside TLS too, so that a browser shows the reason.
    TCPServer::Gate listenerGate = gate;
    if (secure) listenerGate.tls = server->tls_.context;
    server->tcp_.push_back(std::make_unique<TCPServer>(
        host, port,
        [weak, secure](std::shared_ptr<ClientSocket> client) {
          if (auto self = weak.lock()) self->handle(client, secure);
          else client->close();
        },
        std::move(listenerGate)));
    // Port 0 lets the first listener pick a free port; every other address then shares it.
    if (port == 0) port = server->tcp_.back()->port();
  }
  server->port_ = port;
  if (systemPicksPort && !server->tcp_.empty()) {
    // The system picked the port: the names go with that port.
    std::lock_guard<std::mutex> guard(server->ownHostsLock_);
    server->ownHosts_ = ownHostValues(names, port);
  }
  return server;
}

// Passes default Limits and no TLS hosts, so every listener made this way speaks plain HTTP.
std::shared_ptr<HostServer> HostServer::create(const std::vector<std::string>& hosts, uint16_t port,
                                               const std::filesystem::path& root,
                                               std::shared_ptr<AccessPolicy> access, bool webClient, Api api,
                                               OnSession onSession, std::vector<std::string> names) {
  return create(hosts, port, root, std::move(access), webClient, std::move(api), std::move(onSession),
                std::move(names), Limits{});
}

// A name with a colon is taken for an IPv6 address, so names must come without a port. FE80::1
// with port 80 gives [fe80::1]:80 and [fe80::1]; with port 8080 it gives only [fe80::1]:8080.
std::set<std::string> HostServer::ownHostValues(const std::vector<std::string>& names, uint16_t port) {
  std::set<std::string> values;
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::string host = lowered(name);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    values.insert(host + ":" + std::to_string(port));
    if (port == 80) values.insert(host);  // browsers leave the default port out
  }
  return values;
}

// Content-Length counts bytes, not characters. status and type go in unchanged, so they must hold
// no line breaks.
std::string HostServer::response(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

void HostServer::respond(ClientSocket& client, std::string_view status, std::string_view type, std::string_view body) {
  // The result of the write isn't looked at, since the connection is closed either way.
  client.write(response(status, type, body));
  client.closeGracefully(kAnswerTimeout);
}

std::string HostServer::contentType(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // Drops the dot before the comparisons, which are case-sensitive: logo.PNG is sent as
  // application/octet-stream.
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// Joins, normalizes, then compares as text, so that .. parts are resolved before the check. With
// root /srv/web, /a/../b.js gives /srv/web/b.js, while /../web2/x gives /srv/web2/x, which lacks
// the prefix /srv/web/ and yields nothing.
std::optional<std::filesystem::path> HostServer::fileInside(const std::filesystem::path& root, const std::string& path) {
  // A NUL byte would cut the name short when the file is opened.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto base = standardized(root).string();
  auto file = std::filesystem::path(base + "/" + path.substr(1)).lexically_normal();
  auto text = file.string();
  // The closing slash keeps siblings such as /srv/web2 from matching; a root of / already ends in
  // one.
  std::string prefix = base == "/" ? base : base + "/";
  // A result no longer than the prefix is the root itself, which names no file.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return file;
}

std::string HostServer::httpsRedirect(const std::string& target) const {
  // A target that isn't a path, such as *, becomes /. A query is kept, because handle() passes the
  // whole request word.
  const std::string url = "https://" + tls_.name + ":" + std::to_string(port_) + (target.starts_with("/") ? target : "/");
  const std::string body = "This computer is served over HTTPS: " + url + "\n";
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

void HostServer::handle(const std::shared_ptr<ClientSocket>& client, bool secure) {
  // One deadline covers the peek, the TLS handshake and the head together, so a slow handshake
  // leaves less time for the head.
  const auto headDeadline = ClientSocket::Clock::now() + kHeadTimeout;
  // A TLS listener: a TLS client starts with a handshake; anybody else typed http:// and is sent on
  // (once admitted) to the HTTPS address.
  bool plainOnTls = false;
  if (secure) {
    auto first = client->peek(headDeadline);
    if (!first) {
      client->close();
      return;
    }
    plainOnTls = *first != ClientSocket::kTlsHandshakeByte;
    // Null means either plain HTTP, which goes on, or no context for a TLS client, which is closed
    // below.
    auto context = plainOnTls || !tls_.context ? nullptr : tls_.context();
    if (!plainOnTls && (!context || !client->startTls(std::move(context), headDeadline))) {
      client->close();
      return;
    }
  }
  auto head = client->read("\r\n\r\n", kMaxHead, headDeadline);
  if (!head) {
    client->close();
    return;
  }
  HttpRequest request = HttpRequest::parse(*head);
  // The size is tested first so that words[0] here and words[1] in the redirect exist.
  if (request.words.size() < 2 || request.words[0] != "GET") {
    respond(*client, "405 Method Not Allowed", "text/plain", "");
    return;
  }

  PeerIdentity identity;
  try {
    PeerAddress peer(client->ip());
    // A loopback peer's socket lives in this machine's kernel, so its owning user can be looked up
    // while the connection is open. The lookup may come back empty.
    if (PeerUser::isLoopback(peer.ip)) peer.localUser = PeerUser::of(client->fd());
    identity = access_->authorize(peer);
    // Reached only when authorize() didn't throw; a refused connection stays pending until its
    // place is released.
    client->admit();
  } catch (const AccessDenied& refusal) {
    // The log gets logText() and the peer gets description(), so the two may differ.
    log("denied " + client->ip() + ": " + refusal.logText());
    respond(*client, "403 Forbidden", "text/plain", "Forbidden: " + refusal.description() + "\n");
    return;
  } catch (const std::exception& refusal) {
    // Other standard exceptions refuse too: a check that fails counts as a no.
    std::string reason = refusal.what();
    log("denied " + client->ip() + ": " + reason);
    respond(*client, "403 Forbidden", "text/plain", "Forbidden: " + reason + "\n");
    return;
  }

  // Comes after the access check, so a refused peer gets the 403 and not the redirect.
  if (plainOnTls) {
    client->write(httpsRedirect(request.words[1]));
    client->closeGracefully(kAnswerTimeout);
    return;
  }

  std::string path = request.path();
  if (const std::string* origin = request.header("origin")) {
    const std::string* host = request.header("host");
    // Only the debug web client's own page, reached under a name of this machine: a page whose
    // name was merely pointed at this machine (DNS rebinding) names itself in both headers.
    const std::string scheme = client->secure() ? "https://" : "http://";
    bool ownPage = webClient_ && host && lowered(*origin) == scheme + lowered(*host) && isOwnHost(lowered(*host));
    if (!ownPage) {
      log("refused " + path + " from " + identity.login + ": request came from a web page (" + *origin + ")");
      respond(*client, "403 Forbidden", "text/plain", "Forbidden: web pages can't connect to tdhost\n");
      return;
    }
  }

  if (path.rfind("/api/", 0) == 0) {
    // Calling an empty std::function would throw, so without an API the path counts as not found.
    auto body = api_ ? api_(path) : std::nullopt;
    if (body) respond(*client, "200 OK", "application/json", *body);
    else respond(*client, "404 Not Found", "text/plain", kNotFound);
    return;
  }

  const std::string* upgrade = request.header("upgrade");
  const std::string* key = request.header("sec-websocket-key");
  // A /ws request that lacks these headers falls through to the file or info answer below.
  if (path == "/ws" && upgrade && lowered(*upgrade) == "websocket" && key) {
    serveWebSocket(client, *key, identity);
    return;
  }

  if (webClient_) {
    serveFile(*client, path == "/" ? "/index.html" : path);
    return;
  }
  respond(*client, "404 Not Found", "text/plain", kInfoPage);
}

void HostServer::serveWebSocket(const std::shared_ptr<ClientSocket>& client, const std::string& key,
                                const PeerIdentity& identity) {
  if (!client->write(WebSocket::handshakeResponse(key))) {
    client->close();
    return;
  }
  // Counted only after the handshake was written, so a failed write leaves nothing to give back.
  if (auto refusal = openSession(identity.login)) {
    // Said in the close frame, which a browser shows as the reason the connection ended.
    log("refused a session of " + identity.login + " from " + client->ip() + ": " + *refusal);
    client->write(WebSocket::closeFrame(WebSocket::tryAgainLater, *refusal));
    client->closeGracefully(std::chrono::seconds(2));
    return;
  }
  auto connection = std::make_shared<SignalingConnection>(client);
  if (onSession_) {
    // The task may run after this function has moved on, so it holds its own copies of the
    // callback, the identity and the shared connection.
    MainQueue::post([onSession = onSession_, connection, identity] { onSession(connection, identity); });
  }
  // Holds this thread until the loop ends; only then is the session's place given back.
  connection->runReadLoop();
  closeSession(identity.login);
}

bool HostServer::isOwnHost(const std::string& host) {
  std::lock_guard<std::mutex> guard(ownHostsLock_);
  // An exact match against lower-cased values, so the caller must lower-case host first.
  return ownHosts_.count(host) > 0;
}

std::optional<std::string> HostServer::openSession(const std::string& login) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  // operator[] adds a zero entry for a new login. With a cap of 8, the ninth session finds mine at
  // 8 and is refused; the total cap is tested first.
  std::size_t& mine = sessionsByLogin_[lowered(login)];
  std::optional<std::string> refusal;
  if (sessions_ >= limits_.sessions)
    refusal = "This computer already has " + std::to_string(sessions_) + " viewers; try again when one has left.";
  else if (mine >= limits_.sessionsPerIdentity)
    refusal = "You already have " + std::to_string(mine) + " viewers on this computer; close one and try again.";
  if (refusal) {
    // Removes the entry just added, so refused logins don't pile up in the map. mine dangles
    // afterwards and must not be read again.
    if (mine == 0) sessionsByLogin_.erase(lowered(login));
    return refusal;
  }
  ++sessions_;
  ++mine;
  return std::nullopt;
}

void HostServer::closeSession(const std::string& login) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  // Call this only for a session openSession() accepted: the counts are unsigned and would wrap
  // below zero.
  --sessions_;
  auto it = sessionsByLogin_.find(lowered(login));
  if (it != sessionsByLogin_.end() && --it->second == 0) sessionsByLogin_.erase(it);
}

void HostServer::serveFile(ClientSocket& client, const std::string& path) {
  // A path outside root and a file that can't be read get the same 404.
  auto file = fileInside(root_, path);
  std::optional<std::string> data = file ? readFile(*file) : std::nullopt;
  if (!data) {
    respond(client, "404 Not Found", "text/plain", kNotFound);
    return;
  }
  // Goes by the file name alone, so an index.html in a subfolder is also filled from the root's
  // style.css and app.js.
  if (file->filename() == "index.html") *data = inlineAssets(*data);
  respond(client, "200 OK", contentType(*file), *data);
}

// Replaces only tags written exactly as below. If an asset can't be read its tag stays, and the
// browser asks for that file separately.
std::string HostServer::inlineAssets(std::string_view indexHtml) const {
  std::string text = sanitizedUtf8(indexHtml);
  if (auto css = readFile(root_ / "style.css"))
    replaceAll(text, R"(<link rel="stylesheet" href="style.css">)", "<style>\n" + sanitizedUtf8(*css) + "</style>");
  if (auto js = readFile(root_ / "app.js"))
    replaceAll(text, R"(<script src="app.js"></script>)", "<script>\n" + sanitizedUtf8(*js) + "</script>");
  return text;
}

}  // namespace td
