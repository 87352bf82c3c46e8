// The real tdhost in development mode (--no-auth) on 127.0.0.1 and on ::1, talked to over real
// loopback sockets: routing, refusals, the WebSocket, and that abandoned connections leave no
// descriptor or thread behind.
#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "HostProcess.h"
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
    std::vector<std::string> args = {"--no-auth", "--listen", ip, "--port", std::to_string(port)};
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
  EXPECT_EQ(host->output().find("(on this Mac:"), std::string::npos);  // development mode: no hint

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
}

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
  auto host = launch({"--test-pattern"});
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
  std::string big(70000, 'p');
  ASSERT_TRUE(ws.send(clientFrame(9, big)));
  pong = nextControlFrame(ws);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, big);

  // Other connections are served meanwhile.
  EXPECT_EQ(request(get("/api/info")).status, "200 OK");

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

TEST_P(DevHost, AbandonedConnectionsLeaveNoDescriptorsOrThreads) {
  auto host = launch({"--test-pattern"});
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
    for (int i = 0; i < 25; ++i) {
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
    // With 125 connections hanging, the host still answers at once, and each has its thread.
    auto info = request(get("/api/info"));
    EXPECT_EQ(info.status, "200 OK");
    EXPECT_GE(host->threadCount(), threads + 100);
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
  HostProcess host({"--no-auth", "--listen", ip, "--port", std::to_string(port)});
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
