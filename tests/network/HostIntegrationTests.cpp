// The real tdhost in development mode (--no-auth) on 127.0.0.1 and on ::1, talked to over real
// loopback sockets: routing, refusals, the WebSocket, and that abandoned connections leave no
// descriptor or thread behind.
#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "HostProcess.h"
#include "ShellOutput.h"
#include "NetTestSupport.h"

using namespace std::chrono_literals;
using nettest::Client;
using nettest::clientFrame;
using nettest::HostProcess;

namespace {

const std::string kInfoPage = "This is a Tarn Desktop host. Connect with the Tarn Desktop app.\n";
const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string k101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

struct Reply {
  std::string status, type, body;
  bool closed = false;
  std::string raw;
};

Reply parse(const Client::Drained& d) {
  Reply r;
  r.raw = d.bytes;
  r.closed = d.closed;
  auto end = d.bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = d.bytes.substr(0, end);
  r.body = d.bytes.substr(end + 4);
  r.status = head.substr(9, head.find("\r\n") - 9);
  auto t = head.find("Content-Type: ");
  if (t != std::string::npos) r.type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
  return r;
}

}  // namespace

class DevHost : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ip = GetParam();
    port = nettest::freePort(ip);
    ASSERT_NE(port, 0);
  }

  std::unique_ptr<HostProcess> launch(std::vector<std::string> extra = {}) {
    // The test pattern: no X display here.
    std::vector<std::string> args = {"--test-pattern", "--no-auth", "--listen", ip, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<HostProcess>(args);
    std::string ready = " is accepting Tarn Desktop connections on " + ip + ":" + std::to_string(port) + "\n";
    EXPECT_TRUE(host->waitFor(ready)) << host->output();
    return host;
  }

  Client connect() const { return nettest::connectTo(ip, port); }

  Reply request(const std::string& raw) const {
    auto c = connect();
    if (!c) return Reply{};
    c.send(raw);
    return parse(c.recvUntilClosed());
  }

  Client upgrade() const {
    auto c = connect();
    c.send("GET /ws HTTP/1.1\r\nHost: " + hostHeader() + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto head = c.recvExactly(k101.size());
    EXPECT_EQ(head, k101);
    return c;
  }

  std::string hostHeader() const {
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }

  std::string get(const std::string& path, const std::string& headers = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\n" + headers + "\r\n";
  }

  std::string ip;
  uint16_t port = 0;
};

TEST_P(DevHost, AnswersHttpRequests) {
  auto host = launch();
  EXPECT_NE(host->output().find("DEV MODE: no access check, loopback only"), std::string::npos);

  auto info = request(get("/api/info"));
  EXPECT_EQ(info.status, "200 OK");
  EXPECT_EQ(info.type, "application/json");
  auto json = nlohmann::json::parse(info.body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << info.raw;
  const char* name = g_get_host_name();
  EXPECT_EQ(json, (nlohmann::json{{"app", "tdhost"}, {"name", name}, {"version", "0.6"}, {"build", 6}, {"sessions", 0}}));
  EXPECT_NE(host->output().find("ready: " + std::string(name) + " is accepting"), std::string::npos);

  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"HEAD /api/info HTTP/1.1\r\n\r\n", "405 Method Not Allowed", ""},
      {"POST /api/info HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed", ""},
      {"BREW / HTTP/1.1\r\n\r\n", "405 Method Not Allowed", ""},
      {get("/api/sessions"), "404 Not Found", "Not found\n"},
      {get("/"), "404 Not Found", kInfoPage},
      {get("/index.html"), "404 Not Found", kInfoPage},
      {get("/../../../../etc/passwd"), "404 Not Found", kInfoPage},
      // Origin rule: a web page may not reach the host unless it is the debug web client.
      {get("/api/info", "Origin: http://" + hostHeader() + "\r\n"), "403 Forbidden",
       "Forbidden: web pages can't connect to tdhost\n"},
  };
  for (const auto& c : cases) {
    auto r = request(c.request);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_NE(r.raw.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << r.raw;
  }
  EXPECT_TRUE(host->waitFor("refused /api/info from dev: request came from a web page (http://" + hostHeader() + ")\n"))
      << host->output();
  // A line feed inside the request line does not start a log line of its own.
  auto forged = request("GET /a\n[00:00:00.000] forged HTTP/1.1\r\nOrigin: http://x\r\n\r\n");
  EXPECT_EQ(forged.status, "403 Forbidden");
  EXPECT_TRUE(host->waitFor("refused /a\\x0a[00:00:00.000] from dev: request came from a web page (http://x)\n"))
      << host->output();
  EXPECT_EQ(host->output().find("\n[00:00:00.000] forged"), std::string::npos);

  // A head that passes 65,536 bytes without its blank line is dropped without a reply.
  auto c = connect();
  c.send("GET /api/info HTTP/1.1\r\nX-Filler: " + std::string(70000, 'f'));
  auto d = c.recvUntilClosed();
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.bytes, "");
}

TEST_P(DevHost, ServesTheWebClientInsideItsDirectoryOnly) {
  auto host = launch({"--web-client"});
  EXPECT_TRUE(host->waitFor("debug web client: http://" + ip + ":" + std::to_string(port) + "\n"));
  EXPECT_EQ(host->output().find("(on this computer:"), std::string::npos);  // development mode: no hint

  auto index = request(get("/"));
  EXPECT_EQ(index.status, "200 OK");
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body.find("<script src=\"app.js\"></script>"), std::string::npos) << "app.js was not inlined";
  auto js = request(get("/app.js?v=1"));
  EXPECT_EQ(js.status, "200 OK");
  EXPECT_EQ(js.type, "text/javascript; charset=utf-8");

  // tdhost itself sits two levels above the client directory.
  for (const std::string path : {"/../../tdhost", "/../tarn-desktop_tdhost.bundle/../../tdhost",
                                 "/../../../../../../etc/passwd", "/%2e%2e/%2e%2e/tdhost", "/no-such-file.js"}) {
    auto r = request(get(path));
    EXPECT_EQ(r.status, "404 Not Found") << path;
    EXPECT_EQ(r.body, "Not found\n") << path;
  }
  // The debug web client's own page may connect; another page may not.
  auto own = request(get("/api/info", "Origin: http://" + hostHeader() + "\r\n"));
  EXPECT_EQ(own.status, "200 OK");
  auto other = request(get("/api/info", "Origin: http://example.com\r\n"));
  EXPECT_EQ(other.status, "403 Forbidden");

  // DNS rebinding: a page whose own name now points at this machine names itself in both Origin
  // and Host. Its upgrade is refused; the same page under a name of this machine is let in.
  std::string p = std::to_string(port);
  auto upgradeAs = [&](const std::string& name) {
    return "GET /ws HTTP/1.1\r\nHost: " + name + ":" + p + "\r\nOrigin: http://" + name + ":" + p +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kSampleKey +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  auto rebound = request(upgradeAs("attacker.example"));
  EXPECT_EQ(rebound.status, "403 Forbidden") << rebound.raw;
  EXPECT_TRUE(host->waitFor("refused /ws from dev: request came from a web page (http://attacker.example:" + p + ")"));
  for (const std::string& name : {std::string("localhost"), ip.find(':') != std::string::npos ? "[" + ip + "]" : ip}) {
    auto c = connect();
    c.send(upgradeAs(name));
    EXPECT_EQ(c.recvExactly(k101.size()), k101) << name;
  }
}

// The close code and reason of the first close frame in a stream of server frames.
std::optional<std::pair<int, std::string>> closeIn(const std::string& bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    uint8_t b0 = uint8_t(bytes[at]);
    uint64_t n = uint8_t(bytes[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (n >= 126) {
      std::size_t ext = n == 126 ? 2 : 8;
      if (at + 2 + ext > bytes.size()) break;
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = (n << 8) | uint8_t(bytes[at + 2 + i]);
      head += ext;
    }
    if (at + head + n > bytes.size()) break;
    if ((b0 & 0x0F) == 0x8 && n >= 2)
      return std::pair{(uint8_t(bytes[at + head]) << 8) | uint8_t(bytes[at + head + 1]),
                       bytes.substr(at + head + 2, std::size_t(n) - 2)};
    at += head + std::size_t(n);
  }
  return std::nullopt;
}

// A viewer that floods pings through a socket with a 4 KB receive buffer and reads what comes back
// 4 KB at a time every 2 seconds, until told to drain.
class SlowPinger {
 public:
  SlowPinger(const std::string& ip, uint16_t port, std::size_t count, std::size_t size) {
    auto address = nettest::socketAddress(ip, port);
    fd_ = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval sendLimit{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    connected = ::connect(fd_, address.get(), address.length) == 0;
    Client c(fd_);
    c.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kSampleKey + "\r\n\r\n");
    upgraded = c.recvExactly(k101.size()) == k101;
    c.fd = -1;  // still ours
    std::string ping = clientFrame(9, std::string(size, 'p'));
    sender_ = std::thread([this, ping, count] {
      Client c(fd_);
      for (std::size_t i = 0; i < count && !stop_; ++i)
        if (!c.send(ping)) break;
      c.fd = -1;
    });
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        if (!drain_) {
          for (int i = 0; i < 20 && !drain_; ++i) std::this_thread::sleep_for(100ms);
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
          if (stop_) return;
          continue;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          return;
        }
        std::lock_guard<std::mutex> lock(m_);
        bytes_.append(buf, std::size_t(n));
      }
    });
  }
  ~SlowPinger() {
    stop_ = true;
    drain_ = true;
    sender_.join();
    reader_.join();
    ::close(fd_);
  }
  void drain() { drain_ = true; }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_;
  }

  bool connected = false, upgraded = false;
  std::atomic<bool> closed{false};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false}, drain_{false};
  std::mutex m_;
  std::string bytes_;
  std::thread sender_, reader_;
};

// The next control frame from the host, past the session's text messages (welcome, offer, ice).
std::optional<nettest::ServerFrame> nextControlFrame(const Client& ws) {
  for (;;) {
    auto f = nettest::readServerFrame(ws);
    if (!f || f->b0 != 0x81) return f;
  }
}

// Whether a stream of server frames holds a close frame.
bool holdsCloseFrame(const std::string& bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    uint8_t b0 = uint8_t(bytes[at]);
    uint64_t n = uint8_t(bytes[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (n >= 126) {
      std::size_t ext = n == 126 ? 2 : 8;
      if (at + 2 + ext > bytes.size()) break;
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = (n << 8) | uint8_t(bytes[at + 2 + i]);
      head += ext;
    }
    if ((b0 & 0x0F) == 0x8) return true;
    at += head + std::size_t(n);
  }
  return false;
}

TEST_P(DevHost, KeepsAWebSocketOpenAndAnswersPings) {
  // The test pattern gives the viewer's session a picture without a display.
  auto host = launch();
  auto ws = upgrade();
  // Malformed or unexpected messages are dropped; the connection stays open.
  // (A broken answer would end the session itself, which closes with a close frame: not sent here.)
  ASSERT_TRUE(ws.send(clientFrame(1, R"({"type":"hello","sdp":"v=0"})")));
  ASSERT_TRUE(ws.send(clientFrame(1, "not json at all")));
  ASSERT_TRUE(ws.send(clientFrame(1, R"({"type":"ice","candidate":)", false) + clientFrame(9, "between") +
                      clientFrame(0, R"("candidate:1 1 udp 1 127.0.0.1 9 typ host"})")));
  auto pong = nextControlFrame(ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_EQ(pong->payload, "between");
  std::string largest(125, 'p');
  ASSERT_TRUE(ws.send(clientFrame(9, largest)));
  pong = nextControlFrame(ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, largest);

  // Other connections are served meanwhile.
  EXPECT_EQ(request(get("/api/info")).status, "200 OK");

  // A control frame carries at most 125 bytes: a larger ping ends the connection with 1002.
  auto pinger = upgrade();
  ASSERT_TRUE(pinger.send(clientFrame(9, std::string(126, 'p'))));
  auto closing = nextControlFrame(pinger);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->b0, 0x88);
  EXPECT_EQ(closing->payload, std::string("\x03\xEA", 2));
  EXPECT_TRUE(pinger.recvUntilClosed().closed);

  // An unmasked frame ends the connection without a close frame.
  ASSERT_TRUE(ws.send(clientFrame(1, R"({"type":"bye"})", true, false)));
  auto rest = ws.recvUntilClosed();
  EXPECT_TRUE(rest.closed);
  EXPECT_FALSE(holdsCloseFrame(rest.bytes));

  // A frame announcing more than 1,048,576 bytes ends its connection too.
  auto big2 = upgrade();
  big2.send(nettest::announce(1, 1048577));
  EXPECT_TRUE(big2.recvUntilClosed().closed);
}

TEST_P(DevHost, ASlowReadingPingerNeverStallsTheMainQueue) {
  if (ip != "127.0.0.1") GTEST_SKIP() << "one address family is enough";
  struct Case {
    const char* name;
    std::size_t pings, size;
    std::optional<int> closeCode;  // what the host says before it ends the connection
  } cases[] = {
      {"twelve 1 MB pings", 12, 1 << 20, 1002},
      {"a flood of 125-byte pings", 100000, 125, std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = launch({"--test-pattern"});
    auto pinger = std::make_unique<SlowPinger>(ip, port, c.pings, c.size);
    ASSERT_TRUE(pinger->connected && pinger->upgraded) << c.name;
    // The session's own messages (welcome, offer, ice, stats) meet the stalled socket meanwhile.
    auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
      auto start = std::chrono::steady_clock::now();
      auto info = request(get("/api/info"));
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(info.status, "200 OK") << c.name;
      EXPECT_LT(took, 2s) << c.name << ": /api/info took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      if (took >= 2s) break;
      std::this_thread::sleep_for(300ms);
    }
    // The host has ended the connection: at once for the oversized control frame, after the
    // queue stayed over its bound for the flood.
    pinger->drain();
    for (auto until = std::chrono::steady_clock::now() + 10s; !pinger->closed && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pinger->closed) << c.name;
    if (c.closeCode) {
      auto closing = closeIn(pinger->bytes());
      ASSERT_TRUE(closing) << c.name;
      EXPECT_EQ(closing->first, *c.closeCode) << c.name;
    }
    auto bye = std::chrono::steady_clock::now();
    ::kill(host->pid(), SIGINT);
    EXPECT_TRUE(host->waitFor("] bye\n", 2s)) << c.name << ": took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bye).count() << " ms";
    EXPECT_EQ(host->exitStatus(), 0);
    pinger.reset();
  }
}

TEST_P(DevHost, ViewersPerIdentityAreCapped) {
  if (ip != "127.0.0.1") GTEST_SKIP() << "one address family is enough";
  auto welcomed = [](const Client& ws) {
    for (auto f = nettest::readServerFrame(ws, 10s); f; f = nettest::readServerFrame(ws, 10s))
      if (f->payload.find("\"welcome\"") != std::string::npos) return true;
    return false;
  };
  // One login may hold half of --max-viewers (16 unless given).
  struct Case {
    std::vector<std::string> args;
    int perLogin;
  };
  for (const auto& [args, perLogin] : {Case{{}, 8}, Case{{"--max-viewers", "6"}, 3}}) {
    SCOPED_TRACE(perLogin);
    auto host = launch(args);
    std::vector<Client> viewers;
    for (int i = 0; i < perLogin; ++i) {
      viewers.push_back(upgrade());
      ASSERT_TRUE(welcomed(viewers.back())) << i;
    }
    // One more of the same identity: told why in the close frame, which a browser shows.
    auto extra = upgrade();
    auto rest = extra.recvUntilClosed();
    EXPECT_TRUE(rest.closed);
    auto closing = closeIn(rest.bytes);
    ASSERT_TRUE(closing) << rest.bytes;
    EXPECT_EQ(closing->first, 1013);
    std::string reason = "You already have " + std::to_string(perLogin) + " viewers on this computer";
    EXPECT_EQ(closing->second, reason + "; close one and try again.");
    EXPECT_TRUE(host->waitFor("refused a session of dev from 127.0.0.1: " + reason));
    // Once one leaves, another is let in.
    viewers.pop_back();
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
      auto again = upgrade();
      admitted = welcomed(again);
      if (!admitted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(admitted);
  }
}

// Runs curl as the Unix user 65534 (nobody) and returns what it printed: the whole reply.
std::string curlAsAnotherUser(const std::string& url, const std::string& extra = "") {
  std::string command = "setpriv --reuid 65534 --regid 65534 --clear-groups curl -s -i -g --max-time 3 " + extra +
                        " '" + url + "' 2>&1";
  return tdtest::shellOutput(command);
}

TEST_P(DevHost, OnlyTheUserRunningTheHostIsLetInLocally) {
  auto host = launch({"--test-pattern"});
  std::string base = "http://" + hostHeader();
  auto info = curlAsAnotherUser(base + "/api/info");
  EXPECT_TRUE(info.starts_with("HTTP/1.1 403 Forbidden\r\n")) << info;
  const std::string reason = "this local connection belongs to nobody (uid 65534); only root (uid 0), who runs tdhost, "
                             "may connect from this computer";
  EXPECT_NE(info.find("\r\n\r\nForbidden: " + reason + "\n"), std::string::npos) << info;
  auto ws = curlAsAnotherUser(base + "/ws", "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Key: " +
                                                kSampleKey + "' -H 'Sec-WebSocket-Version: 13'");
  EXPECT_TRUE(ws.starts_with("HTTP/1.1 403 Forbidden\r\n")) << ws;
  EXPECT_TRUE(host->waitFor("denied " + ip + ": " + reason + "\n")) << host->output();
  EXPECT_EQ(host->output().find("client connected"), std::string::npos);
  // The user running the host is let in as before.
  EXPECT_EQ(request(get("/api/info")).status, "200 OK");
}

TEST_P(DevHost, HalfSentHeadsAreDroppedAndConnectionsCapped) {
  if (ip != "127.0.0.1") GTEST_SKIP() << "other loopback addresses exist for IPv4 only";
  auto host = launch();
  ASSERT_EQ(request(get("/api/info")).status, "200 OK");
  std::this_thread::sleep_for(300ms);
  const auto threads = host->threadCount(), fds = host->descriptorCount();

  // Five addresses of 30 connections each, every one a request head that never ends: within the
  // cap of an address, but past the cap of the whole host.
  auto from = [&](const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  };
  std::vector<Client> half;
  auto started = std::chrono::steady_clock::now();
  for (int address = 2; address <= 6; ++address)
    for (int i = 0; i < 30; ++i) {
      auto c = from("127.0.0." + std::to_string(address));
      ASSERT_TRUE(c);
      c.send("GET /api/info HTTP/1.1\r\nHost: x");
      half.push_back(std::move(c));
    }
  std::this_thread::sleep_for(500ms);
  // Those past the cap were answered at once; threads and descriptors stay bounded.
  int busy = 0;
  for (const auto& c : half) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      auto d = c.recvUntilClosed(1s);
      if (d.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++busy;
    }
  }
  EXPECT_EQ(busy, 150 - 128);
  EXPECT_LE(host->threadCount(), threads + 128 + 4);
  EXPECT_LE(host->descriptorCount(), fds + 2 * 128 + 64 + 4);
  EXPECT_TRUE(host->waitFor("too many connections: refusing 127.0.0.6, all places taken (128 open, ")) << host->output();
  // Ten seconds after each was accepted (under load the last ones wait in the backlog for a
  // while), the unfinished heads are dropped without an answer.
  for (const auto& c : half) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 25s - std::chrono::steady_clock::now());
    auto d = c.recvUntilClosed(std::max(left, 1ms));
    EXPECT_TRUE(d.closed);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(request(get("/api/info")).status, "200 OK");
  half.clear();
  auto settleEnd = std::chrono::steady_clock::now() + 10s;
  while ((host->threadCount() > threads + 1 || host->descriptorCount() > fds + 1) &&
         std::chrono::steady_clock::now() < settleEnd)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(host->threadCount(), threads + 1);
  EXPECT_LE(host->descriptorCount(), fds + 1);
}

TEST_P(DevHost, AbandonedConnectionsLeaveNoDescriptorsOrThreads) {
  auto host = launch();
  ASSERT_EQ(request(get("/api/info")).status, "200 OK");  // warm up
  {
    // One viewer session first, so that what the streaming stack makes once exists already.
    auto ws = upgrade();
    for (auto f = nettest::readServerFrame(ws); f && f->payload.find("\"offer\"") == std::string::npos;)
      f = nettest::readServerFrame(ws);
  }
  // Every WebSocket is a viewer session whose peer connection is torn down in the background.
  auto settle = [&](std::size_t fds, std::size_t threads) {
    auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
      if (host->descriptorCount() == fds && host->threadCount() == threads) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  std::size_t fds = 0, threads = 0;
  for (int quiet = 0; quiet < 20;) {  // wait for one second without change
    std::this_thread::sleep_for(50ms);
    auto f = host->descriptorCount(), t = host->threadCount();
    quiet = (f == fds && t == threads) ? quiet + 1 : 0;
    fds = f;
    threads = t;
  }
  ASSERT_GT(fds, 0u);

  for (int round = 0; round < 3; ++round) {
    std::vector<Client> open;
    for (int i = 0; i < 6; ++i) {  // 30 connections: within the cap for one address
      auto c = connect();  // connects and says nothing
      open.push_back(std::move(c));
      c = connect();  // half a request head
      c.send("GET /api/info HTTP/1.1\r\nHost: x");
      open.push_back(std::move(c));
      c = upgrade();  // upgrade, then half a frame
      c.send(clientFrame(1, R"({"type":"answer","sdp":"v=0"})").substr(0, 9));
      open.push_back(std::move(c));
      c = upgrade();  // upgrade, then a fragment without its end
      c.send(clientFrame(1, R"({"type":)", false));
      open.push_back(std::move(c));
      c = upgrade();  // upgrade, then a ping whose pong is never read
      c.send(clientFrame(9, std::string(1000, 'p')));
      open.push_back(std::move(c));
    }
    // With 30 connections hanging, the host still answers at once, and each has its thread.
    auto info = request(get("/api/info"));
    EXPECT_EQ(info.status, "200 OK");
    EXPECT_GE(host->threadCount(), threads + 25);
    open.clear();  // abandon them all
    for (int i = 0; i < 20; ++i) {
      auto c = connect();  // an oversized head, or garbage and then the end of the stream
      c.send(i % 2 ? std::string("\x81\x01x\0\xFF\r\n", 7) : "GET / HTTP/1.1\r\n" + std::string(70000, 'h'));
      if (i % 2) ::shutdown(c.fd, SHUT_WR);
      auto u = upgrade();
      u.send(i % 2 ? clientFrame(1, "{}", true, false) : nettest::announce(2, 1ull << 40));
      c.recvUntilClosed(2s);
      u.recvUntilClosed(2s);
    }
    EXPECT_TRUE(settle(fds, threads)) << "round " << round << ": descriptors " << host->descriptorCount() << " (baseline "
                                      << fds << "), threads " << host->threadCount() << " (baseline " << threads << ")";
  }
  EXPECT_EQ(request(get("/api/info")).status, "200 OK");
  EXPECT_FALSE(host->exitStatus(0ms));  // still running
}

TEST_P(DevHost, FailsWhenThePortIsTaken) {
  // Someone else holds the port: start-up ends with the listener's own error.
  int fd = ::socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  HostProcess host({"--test-pattern", "--no-auth", "--listen", ip, "--port", std::to_string(port)});
  EXPECT_EQ(host.exitStatus(), 2);
  std::string p = std::to_string(port);
  EXPECT_NE(host.output().find("tdhost: could not listen on " + ip + " port " + p + ": bind " + ip + ":" + p +
                               ": Address already in use\n"),
            std::string::npos)
      << host.output();
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Loopback, DevHost, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? std::string("IPv6") : std::string("IPv4"); });
