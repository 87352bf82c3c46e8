// HostServer in this process on loopback: routing, access refusals, the web-page rule, the web
// client files, the WebSocket hand-over, and refusals on a TLS listener. The test thread runs the
// main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "Access/AllowAllPolicy.h"
#include "FakeTailscale.h"
#include "NetTestSupport.h"
#include "Network/HostServer.h"
#include "Network/TailnetCertificate.h"
#include "TestCertificates.h"
#include "TlsClient.h"
#include "Session/Directory.h"
#include "TDCore/AccessDenied.h"
#include "TDCore/MainQueue.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A policy that turns everyone away. The thrown text is what the refusal test later looks for,
// both after "Forbidden: " in the reply body and in the log line, so changing it here means
// changing it there.
class RefuseAll : public td::AccessPolicy {
 public:
  // Atomic, so the test thread can read the count no matter which thread the server calls
  // authorize on.
  std::atomic<int> asked{0};
  td::PeerIdentity authorize(const td::PeerAddress& peer) override {
    ++asked;
    throw td::AccessDenied(peer.ip + " is not a tailnet address");
  }
};

// One HTTP answer taken apart for comparison. A default Reply, with an empty status and closed
// false, also stands for "could not connect", so a failed connection shows up as a status mismatch
// and not as a crash.
struct Reply {
  std::string status;  // the status line without HTTP/1.1
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
  bool closed = false;
};

// Splits the answer at the first blank line. If there is none, only raw and closed are filled in.
// The body is everything that follows, not cut to Content-Length, so a test that compares the two
// notices surplus or missing bytes.
Reply parseReply(const nettest::Client::Drained& d) {
  Reply r;
  r.raw = d.bytes;
  r.closed = d.closed;
  auto end = d.bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = d.bytes.substr(0, end);
  r.body = d.bytes.substr(end + 4);
  std::size_t lineEnd = head.find("\r\n");
  // Drops the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" becomes "200 OK". When the head
  // has no header lines, lineEnd is npos and the first substr takes the whole head. A first line
  // shorter than nine characters makes the second substr throw.
  r.status = head.substr(0, lineEnd).substr(9);
  // lineEnd is the line break before the current header and next the one after it. The last header
  // has no break after it, because head was cut in front of the blank line; next is then npos, the
  // line runs to the end and the loop stops. Names keep the case they were sent in, and a repeated
  // name keeps its last value.
  while (lineEnd != std::string::npos) {
    std::size_t next = head.find("\r\n", lineEnd + 2);
    std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    lineEnd = next;
  }
  return r;
}

// Sends raw to the server on another thread while this (main) thread runs the main queue.
Reply ask(uint16_t port, const std::string& raw, const std::string& host = "127.0.0.1") {
  // Capturing by reference is sound because ask returns only after f.get(), so port, raw and host
  // outlive the thread's work.
  auto f = std::async(std::launch::async, [&] {
    auto c = nettest::connectTo(host, port);
    if (!c) return Reply{};
    c.send(raw);
    return parseReply(c.recvUntilClosed());
  });
  // The main queue has to run while the client waits, since the session count for /api/info is
  // read there. If ten seconds pass first, get() below still blocks until the client thread ends,
  // but with the queue no longer running.
  nettest::pumpUntil([&] { return f.wait_for(0ms) == std::future_status::ready; }, 10s);
  return f.get();
}

// extra must consist of whole header lines, each with its own line break; the last break added
// here then forms the blank line that ends the head. The Host header carries no port, which
// matters to the rule that compares it with Origin.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A directory that lives as long as the object. The process id keeps parallel test runs apart and
// the counter keeps directories within one run apart: process 4711 gets tdnet-4711-0, then
// tdnet-4711-1.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tdnet-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Parent directories come first because ofstream doesn't create them. Binary mode keeps the
  // bytes as given, and the temporary stream is closed at the end of the statement, so the file is
  // complete before a request can ask for it.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

// Compared byte for byte, line break included. Without the web client this is the 404 body for
// paths outside /api, while unknown paths under /api get "Not found" instead.
const std::string kInfoPage = "This is a Tarn Desktop host. Connect with the Tarn Desktop app.\n";

}  // namespace

// Each test starts its own server through start() and talks to it over real sockets. The callbacks
// given to the server refer to fixture members, which outlive a server held in a local variable of
// the test body.
class HostServerTest : public ::testing::Test {
 protected:
  // Must come before start(): the isMainThread checks and pumpUntil rely on the test's thread
  // being the one that owns the main queue.
  void SetUp() override { td::MainQueue::adoptCurrentThread(); }
  // Asks for port 0, so the system picks a free one and tests can't collide; the real number is
  // then stored in port for the clients to use. names are further host names under which the host
  // may be addressed, needed by the web-page rule.
  std::shared_ptr<td::HostServer> start(std::shared_ptr<td::AccessPolicy> access, bool webClient,
                                        const fs::path& root = "/var/empty",
                                        td::HostServer::OnSession onSession = nullptr,
                                        std::vector<std::string> names = {}) {
    directory = std::make_shared<td::Directory>("test-host");
    // Notes a call from the wrong thread in a flag that the test checks later. sessions is a plain
    // int without a lock, which holds up only while both the test and this callback use it on the
    // main thread.
    directory->sessionCount = [this] {
      if (!td::MainQueue::isMainThread()) countOffMain = true;
      return sessions;
    };
    // The handler keeps its own reference to the directory, so it stays valid when a later start()
    // in the same test replaces the member.
    auto d = directory;
    auto server = td::HostServer::create({"127.0.0.1"}, 0, root, std::move(access), webClient,
                                         [d](const std::string& p) { return d->handle(p); }, std::move(onSession),
                                         std::move(names));
    port = server->listeners().at(0)->port();
    return server;
  }
  std::shared_ptr<td::Directory> directory;
  int sessions = 0;
  bool countOffMain = false;
  uint16_t port = 0;
};

TEST_F(HostServerTest, RoutesWithoutTheWebClient) {
  auto server = start(std::make_shared<td::AllowAllPolicy>(), false);
  // Set after the server has started, so the 3 in the reply shows that the count is asked for at
  // request time and not remembered from start-up.
  sessions = 3;
  auto info = ask(port, get("/api/info"));
  EXPECT_EQ(info.status, "200 OK");
  EXPECT_EQ(info.headers["Content-Type"], "application/json");
  auto json = nlohmann::json::parse(info.body);
  // Comparing parsed JSON ignores key order and spacing, which is why compactness is checked on
  // the raw body afterwards. Version and build are pinned here and must change along with the
  // host's own.
  EXPECT_EQ(json, (nlohmann::json{{"app", "tdhost"}, {"name", "test-host"}, {"version", "0.6"}, {"build", 6}, {"sessions", 3}}));
  EXPECT_EQ(info.body.find(' '), std::string::npos);  // compact
  EXPECT_FALSE(countOffMain);

  // The body is compared only for answers other than 200, so the empty body in the /api/info?x=1
  // row is merely a filler. In the 405 rows it is a real expectation: those replies carry no text.
  struct Case {
    std::string request;
    const char* status;
    std::string body;
  } cases[] = {
      {get("/api/other"), "404 Not Found", "Not found\n"},
      {get("/api/info/"), "404 Not Found", "Not found\n"},
      {get("/api/info?x=1"), "200 OK", ""},
      {get("/"), "404 Not Found", kInfoPage},
      {get("/index.html"), "404 Not Found", kInfoPage},
      {get("/ws"), "404 Not Found", kInfoPage},  // no upgrade header
      {get("/ws", "Upgrade: websocket\r\n"), "404 Not Found", kInfoPage},  // no key
      {get("/../../etc/passwd"), "404 Not Found", kInfoPage},
      {"HEAD / HTTP/1.1\r\n\r\n", "405 Method Not Allowed", ""},
      {"POST /api/info HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed", ""},
      {"get / HTTP/1.1\r\n\r\n", "405 Method Not Allowed", ""},
      {"GET\r\n\r\n", "405 Method Not Allowed", ""},
      {"\r\n\r\n", "405 Method Not Allowed", ""},
      {"GET /\r\n\r\n", "404 Not Found", kInfoPage},
  };
  for (const auto& c : cases) {
    auto r = ask(port, c.request);
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_EQ(r.status, c.status) << c.request;
    if (std::string(c.status) != "200 OK") {
      EXPECT_EQ(r.body, c.body) << c.request;
      EXPECT_EQ(r.headers["Content-Type"], "text/plain") << c.request;
    }
    // Measured against the bytes actually received, so an empty 405 must say "0".
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size())) << c.request;
    EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    EXPECT_EQ(r.headers["Connection"], "close");
  }
}

// The web client is switched on and index.html really exists, so a refusal that came too late
// would show the page or the JSON instead of the 403.
TEST_F(HostServerTest, RefusedPeersGetTheReasonAndNothingElse) {
  auto policy = std::make_shared<RefuseAll>();
  TempDir dir;
  dir.write("index.html", "<p>client</p>");
  auto server = start(policy, true, dir.path);
  for (const std::string path : {"/", "/api/info", "/index.html"}) {
    testing::internal::CaptureStderr();
    auto r = ask(port, get(path));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, "403 Forbidden");
    EXPECT_EQ(r.body, "Forbidden: 127.0.0.1 is not a tailnet address\n");
    // The address appears twice because the server names the peer and the policy's own message
    // begins with it again. Matching starts at the closing bracket and leaves whatever stands
    // before it open.
    EXPECT_NE(log.find("] denied 127.0.0.1: 127.0.0.1 is not a tailnet address\n"), std::string::npos) << log;
  }
  // A complete upgrade request, which would be answered with 101 if admitted, so the 403 can only
  // come from the policy.
  auto ws = ask(port, get("/ws", "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  EXPECT_EQ(ws.status, "403 Forbidden");
  int asked = policy->asked;
  // A method other than GET is answered before the policy is asked.
  auto head = ask(port, "HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.status, "405 Method Not Allowed");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(policy->asked, asked);
}

// Only the client directory is served. secret.txt lies beside it, and client-other shares its
// leading characters, so a containment check that merely compared path strings by prefix would let
// the second one through.
TEST_F(HostServerTest, ServesTheWebClientFiles) {
  TempDir dir;
  dir.write("client/index.html",
            "<head><link rel=\"stylesheet\" href=\"style.css\"></head>\n<body><script src=\"app.js\"></script>"
            "<script src=\"app.js\"></script></body>");
  dir.write("client/style.css", "body{}\n");
  dir.write("client/app.js", "run();\n");
  dir.write("client/img/logo.svg", "<svg/>");
  dir.write("client/sub/inner.txt", "x");
  dir.write("secret.txt", "do not serve");
  dir.write("client-other/x.js", "nor this");
  // The trailing "." gives the server a root that isn't in its simplest form; files below it must
  // still count as inside.
  auto server = start(std::make_shared<td::AllowAllPolicy>(), true, dir.path / "client" / ".");
  // The page goes out with its stylesheet and scripts written into it. A line break follows each
  // opening tag, and the one before the closing tag comes from the file itself. app.js is
  // referenced twice and must be replaced both times.
  const std::string inlined =
      "<head><style>\nbody{}\n</style></head>\n<body><script>\nrun();\n</script><script>\nrun();\n</script></body>";
  struct Case {
    std::string path;
    const char* status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", "200 OK", "text/html; charset=utf-8", inlined},
      {"/index.html?v=3", "200 OK", "text/html; charset=utf-8", inlined},
      {"/app.js", "200 OK", "text/javascript; charset=utf-8", "run();\n"},
      {"/style.css", "200 OK", "text/css; charset=utf-8", "body{}\n"},
      {"/img/logo.svg", "200 OK", "image/svg+xml", "<svg/>"},
      {"/sub/inner.txt", "200 OK", "application/octet-stream", "x"},
      {"/img/../app.js", "200 OK", "text/javascript; charset=utf-8", "run();\n"},
      {"/../secret.txt", "404 Not Found", "text/plain", "Not found\n"},
      {"/img/../../secret.txt", "404 Not Found", "text/plain", "Not found\n"},
      {"/../client-other/x.js", "404 Not Found", "text/plain", "Not found\n"},
      {"/%2e%2e/secret.txt", "404 Not Found", "text/plain", "Not found\n"},
      {"/missing.png", "404 Not Found", "text/plain", "Not found\n"},
      {"/sub", "404 Not Found", "text/plain", "Not found\n"},
      {"/api/nope", "404 Not Found", "text/plain", "Not found\n"},
  };
  for (const auto& c : cases) {
    auto r = ask(port, get(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers["Content-Type"], c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Without its assets, index.html keeps its tags.
  fs::remove(dir.path / "client/style.css");
  // The same server is asked again after the deletion, so this also shows that the page is put
  // together anew and not served from an earlier answer. Each asset stands alone: the missing
  // stylesheet keeps its link while app.js is still inlined.
  auto r = ask(port, get("/"));
  EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"style.css\">"), std::string::npos);
  EXPECT_NE(r.body.find("<script>\nrun();\n</script>"), std::string::npos);
}

TEST_F(HostServerTest, WebPagesAreRefusedUnlessTheyAreTheDebugClient) {
  TempDir dir;
  dir.write("index.html", "page");
  // {P} stands for the listening port.
  struct Case {
    bool webClient;
    std::string headers;
    bool allowed;
  } cases[] = {
      {true, "Host: 127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:{P}\r\n", true},
      {true, "Host: MyMac.Tail.ts.net:{P}\r\nOrigin: HTTP://mymac.tail.ts.net:{P}\r\n", true},
      {true, "Host: localhost:{P}\r\nOrigin: http://localhost:{P}\r\n", true},
      {true, "Host: 127.0.0.1:{P}\r\nOrigin: http://evil.example\r\n", false},
      {true, "Host: 127.0.0.1:{P}\r\nOrigin: https://127.0.0.1:{P}\r\n", false},
      {true, "Origin: http://127.0.0.1:{P}\r\n", false},  // no host header
      {true, "Host: 127.0.0.1:{P}\r\nOrigin: null\r\n", false},
      // A page whose own name was pointed at this machine (DNS rebinding) names itself in both.
      {true, "Host: attacker.example:{P}\r\nOrigin: http://attacker.example:{P}\r\n", false},
      {true, "Host: mymac.tail.ts.net.attacker.example:{P}\r\nOrigin: http://mymac.tail.ts.net.attacker.example:{P}\r\n",
       false},
      {true, "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", false},    // not the port listened on
      {true, "Host: 127.0.0.1:1\r\nOrigin: http://127.0.0.1:1\r\n", false},
      {false, "Host: 127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:{P}\r\n", false},
      {false, "Host: 127.0.0.1:{P}\r\n", true},
  };
  for (const auto& c : cases) {
    // A new server for each row, because webClient is fixed at creation. The port changes with it,
    // so the placeholder can be filled in only after this call.
    auto server = start(std::make_shared<td::AllowAllPolicy>(), c.webClient, dir.path, nullptr, {"MyMac.Tail.ts.net"});
    std::string headers = c.headers;
    // Searching from the start again is fine because digits never contain the placeholder. With
    // port 50123, "Host: localhost:{P}" becomes "Host: localhost:50123".
    for (auto at = headers.find("{P}"); at != std::string::npos; at = headers.find("{P}"))
      headers.replace(at, 3, std::to_string(port));
    for (const std::string path : {"/api/info", "/", "/ws"}) {
      if (path == "/ws" && c.allowed) continue;  // an admitted upgrade stays open
      std::string upgrade = path == "/ws" ? "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" : "";
      testing::internal::CaptureStderr();
      auto r = ask(port, "GET " + path + " HTTP/1.1\r\n" + headers + upgrade + "\r\n");
      std::string log = testing::internal::GetCapturedStderr();
      if (c.allowed) {
        // Just "not 403", since the status of an admitted "/" depends on the row: the page with
        // the web client on, the 404 information page with it off.
        EXPECT_NE(r.status, "403 Forbidden") << headers;
        EXPECT_EQ(log, "");
      } else {
        EXPECT_EQ(r.status, "403 Forbidden") << headers;
        EXPECT_EQ(r.body, "Forbidden: web pages can't connect to tdhost\n");
        // Skips the eight characters of "Origin: " and stops at the line break. Every refused row
        // must have that header, or the search result plus 8 would wrap round to a meaningless
        // offset. The log is expected to show the value exactly as sent.
        auto origin = headers.substr(headers.find("Origin: ") + 8);
        origin = origin.substr(0, origin.find("\r\n"));
        // "dev" is the login AllowAllPolicy hands out, so the line shows that the peer had been
        // identified before the web-page rule turned it away.
        EXPECT_NE(log.find("] refused " + path + " from dev: request came from a web page (" + origin + ")\n"),
                  std::string::npos)
            << log;
      }
    }
  }
}

TEST_F(HostServerTest, WebSocketIsHandedToTheSessionOnTheMainQueue) {
  std::vector<std::string> events;
  // Keeps a reference to the connection after the callback has returned, so that its later message
  // and close events can still arrive.
  std::shared_ptr<td::SignalingConnection> held;
  bool offMain = false;
  auto server = start(std::make_shared<td::AllowAllPolicy>(), false, "/var/empty",
                      [&](std::shared_ptr<td::SignalingConnection> c, td::PeerIdentity who) {
                        if (!td::MainQueue::isMainThread()) offMain = true;
                        events.push_back("session " + who.login + " " + who.ip + " " + c->ip);
                        held = c;
                        // Both handlers are set before the callback returns, because the client's
                        // first frame may already have arrived behind the upgrade request.
                        c->onMessage = [&](const td::SignalMessage& m) { events.push_back("message " + m.type); };
                        c->onClose = [&] { events.push_back("closed"); };
                        td::SignalMessage welcome;
                        welcome.type = "welcome";
                        welcome.host = "test-host";
                        c->send(welcome);
                      });
  auto client = nettest::connectTo("127.0.0.1", port);
  // The first message follows the upgrade request in the same write.
  client.send(get("/ws", "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
              nettest::clientFrame(1, R"({"type":"answer","sdp":"v=0"})"));
  // The accept value is what RFC 6455 derives from the key sent above: the SHA-1 of the key joined
  // to the standard's fixed GUID, in base64. Header order and spelling count too, since the length
  // of this string decides where the head ends and the first frame begins.
  std::string expected101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // Reads on another thread because the main thread has to run the queue that produces the
  // welcome. If the assertion below fails, the future's destructor still waits for this thread,
  // and client, declared earlier, is alive until then.
  auto reply = std::async(std::launch::async, [&] {
    auto head = client.recvExactly(expected101.size());
    auto frame = nettest::readServerFrame(client);
    return std::make_pair(head, frame);
  });
  ASSERT_TRUE(nettest::pumpUntil([&] { return events.size() == 2; }));
  auto [head, frame] = reply.get();
  EXPECT_EQ(head, expected101);
  ASSERT_TRUE(frame);
  EXPECT_EQ(td::JSON::decodeSignal(frame->payload)->host, "test-host");
  EXPECT_EQ(events[0], "session dev 127.0.0.1 127.0.0.1");
  EXPECT_EQ(events[1], "message answer");
  client = nettest::Client();  // the viewer goes away
  ASSERT_TRUE(nettest::pumpUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events[2], "closed");
  EXPECT_FALSE(offMain);
}

// The clients that expect silence run on the test thread itself with no queue being pumped, so
// dropping a bad head must not depend on the main queue.
TEST_F(HostServerTest, OversizedOrUnfinishedHeadsGetNoReply) {
  auto server = start(std::make_shared<td::AllowAllPolicy>(), false);
  {  // More than 65,536 bytes without the blank line.
    auto c = nettest::connectTo("127.0.0.1", port);
    // 16 bytes of request line, 3 of "X: " and 70,000 of filler make 70,019, beyond the limit of
    // 65,536.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a');
    c.send(head);  // may fail part-way once the host has closed
    auto d = c.recvUntilClosed();
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.bytes, "");
  }
  {  // Just under the limit, with the blank line, is answered.
    // 19 bytes in front, 65,000 of filler and 4 for the closing breaks make 65,023, which still
    // fits.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65000, 'a') + "\r\n\r\n";
    auto r = ask(port, head);
    EXPECT_EQ(r.status, "404 Not Found");
  }
  {  // The peer gives up half-way.
    auto c = nettest::connectTo("127.0.0.1", port);
    c.send("GET /api/info HTTP/1.1\r\nHo");
    ::shutdown(c.fd, SHUT_WR);
    // Only the sending side was shut, so an answer to the half request would still arrive here; an
    // empty result means none was sent.
    auto d = c.recvUntilClosed();
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.bytes, "");
  }
}

namespace {

// The certificate, the server's TLS name, the client's check and the redirect target must all
// agree, so they all use this constant.
constexpr const char* kDomain = "studio-mac.tail4c2e1.ts.net";

// Like tailnet mode: 127.0.0.2 stands for an address outside the tailnet (refused right after
// accept), 127.0.0.3 for a tailnet login that is not allowed (refused once its request came);
// everyone else is admitted.
class Gatekeeper : public td::AccessPolicy {
 public:
  // Doesn't look for 127.0.0.2. If the server failed to call screen first, that address would be
  // admitted here and the tests would see the wrong status.
  td::PeerIdentity authorize(const td::PeerAddress& peer) override {
    if (peer.ip == "127.0.0.3") throw td::AccessDenied("bob@example.com on bob-desktop is not allowed");
    td::PeerIdentity identity;
    identity.login = "ada@example.com";
    identity.ip = peer.ip;
    return identity;
  }
  // A returned text is the reason for refusal, which the peer reads after "Forbidden: "; nullopt
  // passes the peer on to authorize.
  std::optional<std::string> screen(const std::string& ip) override {
    if (ip == "127.0.0.2") return ip + " is not a tailnet address";
    return std::nullopt;
  }
};

// A connection to 127.0.0.1 from the loopback address `from`.
nettest::Client connectFrom(const std::string& from, uint16_t port) {
  auto to = nettest::socketAddress("127.0.0.1", port);
  auto source = nettest::socketAddress(from, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nettest::Client();
  if (::bind(fd, source.get(), source.length) != 0 || ::connect(fd, to.get(), to.length) != 0) {
    ::close(fd);
    return nettest::Client();
  }
  return nettest::Client(fd);
}

// Linux lists one entry per thread there. The server runs in this process, so its threads are
// counted as well.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// The listener on 127.0.0.1 speaks TLS (as the tailnet address does with --https), with the
// certificate of kDomain that the fake tool hands out from a test CA.
class HostServerTlsTest : public ::testing::Test {
 protected:
  // The certificate and key are written before refresh(), which needs the fake tool to have them
  // ready. A fatal failure in SetUp keeps the test body from running without a TLS context.
  void SetUp() override {
    td::MainQueue::adoptCurrentThread();
    ca.issue(kDomain, 90, fake.dir() / "cert.pem", fake.dir() / "key.pem");
    certificate.refresh();
    ASSERT_NE(certificate.context(), nullptr);
  }
  // No request handler and no session callback are passed, so an admitted /api/info answers "Not
  // found" in these tests. The context is fetched through a callback and not handed over once, and
  // it captures this, so the server must not outlive the fixture.
  std::shared_ptr<td::HostServer> start(td::HostServer::Limits limits = {}) {
    td::HostServer::Tls tls;
    tls.hosts = {"127.0.0.1"};
    tls.context = [this] { return certificate.context(); };
    tls.name = kDomain;
    auto server = td::HostServer::create({"127.0.0.1"}, 0, "/var/empty", std::make_shared<Gatekeeper>(), false,
                                         nullptr, nullptr, {kDomain}, limits, tls);
    port = server->port();
    return server;
  }
  // One request over TLS from `from`, checking the certificate as a browser would.
  nettest::TlsClient::Exchange overTls(const std::string& from, const std::string& request) {
    // c keeps the descriptor open while exchange uses it. Without a connection the result is an
    // empty Exchange, which fails the handshake check.
    auto c = connectFrom(from, port);
    if (!c) return {};
    return nettest::TlsClient::exchange(c.fd, ca.caFile(), kDomain, request);
  }
  // One request in plain text from `from`.
  Reply plain(const std::string& from, const std::string& request) {
    auto c = connectFrom(from, port);
    if (!c) return {};
    c.send(request);
    return parseReply(c.recvUntilClosed());
  }

  // Order matters: client is built from the fake tool, and certificate from the fake's directory
  // and client. Members are built from top to bottom and destroyed in reverse.
  td::test::FakeTailscale fake;
  td::Tailscale::Client client{{fake.tool()}};
  td::test::TestCertificates ca;
  td::TailnetCertificate certificate{kDomain, fake.dir() / "certificates", client};
  uint16_t port = 0;
};

// Both kinds of client use the same port, so the server has to tell TLS from plain HTTP by what
// the peer sends. The exchanges run on the test thread, hence no answer here may wait for the main
// queue.
TEST_F(HostServerTlsTest, RefusalsAreReadInsideTlsAndPlainHttpIsAnsweredPlainly) {
  auto server = start();
  const std::string notTailnet = "Forbidden: 127.0.0.2 is not a tailnet address\n";
  struct Case {
    const char* what;
    std::string from;
    bool tls;
    std::string status;
    std::string body;
  } cases[] = {
      {"outside the tailnet, refused right after accept", "127.0.0.2", true, "403 Forbidden", notTailnet},
      {"the same peer typing http://", "127.0.0.2", false, "403 Forbidden", notTailnet},
      {"a login that is not allowed, refused after its request", "127.0.0.3", true, "403 Forbidden",
       "Forbidden: bob@example.com on bob-desktop is not allowed\n"},
      {"the same login typing http://", "127.0.0.3", false, "403 Forbidden",
       "Forbidden: bob@example.com on bob-desktop is not allowed\n"},
      {"admitted", "127.0.0.1", true, "404 Not Found", "Not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r;
    if (c.tls) {
      auto x = overTls(c.from, get("/api/info"));
      EXPECT_TRUE(x.handshake) << x.error;
      EXPECT_TRUE(x.closeNotify) << "the reply must end with the closing alert";
      // closed is simply set to true here; over TLS the proper end of the reply is judged by
      // closeNotify above.
      r = parseReply({x.bytes, true});
    } else {
      r = plain(c.from, get("/api/info"));
      EXPECT_TRUE(r.closed);
    }
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["Content-Type"], "text/plain");
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size()));
  }
  // The refusal waits for the request: a browser gives up on a new connection that has already
  // ended when it comes to send its request.
  {
    auto c = connectFrom("127.0.0.2", port);
    auto x = nettest::TlsClient::exchange(c.fd, ca.caFile(), kDomain, get("/"), 5s, 300ms);
    EXPECT_TRUE(x.handshake) << x.error;
    EXPECT_EQ(x.early, "");
    EXPECT_EQ(parseReply({x.bytes, true}).body, notTailnet);
    EXPECT_TRUE(x.closeNotify);
  }
  // An admitted peer typing http:// is sent on to the HTTPS address.
  auto r = plain("127.0.0.1", get("/api/info?x=1"));
  EXPECT_EQ(r.status, "301 Moved Permanently") << r.raw;
  EXPECT_EQ(r.headers["Location"], "https://" + std::string(kDomain) + ":" + std::to_string(port) + "/api/info?x=1");
}

TEST_F(HostServerTlsTest, OverTheConnectionCapTheBusyAnswerIsReadInsideTls) {
  td::HostServer::Limits limits;
  limits.connections.total = 1;
  limits.connections.perAddress = 1;
  auto server = start(limits);
  // Has to stay in scope until the end of the test; closing it would free the place and the later
  // requests would be let in.
  auto holder = connectFrom("127.0.0.1", port);  // admitted and silent: holds the only place
  ASSERT_TRUE(holder);
  const std::string busy = "Busy: too many connections to this computer\n";

  auto x = overTls("127.0.0.1", get("/api/info"));
  EXPECT_TRUE(x.handshake) << x.error;
  EXPECT_TRUE(x.closeNotify);
  auto r = parseReply({x.bytes, true});
  EXPECT_EQ(r.status, "503 Service Unavailable") << r.raw;
  EXPECT_EQ(r.body, busy);

  auto p = plain("127.0.0.1", get("/api/info"));
  // Being over the limit wins over the redirect: below it, this plain request from an admitted
  // peer would get a 301.
  EXPECT_EQ(p.status, "503 Service Unavailable") << p.raw;
  EXPECT_EQ(p.body, busy);
}

TEST_F(HostServerTlsTest, RefusedPeersThatStallTheirHandshakeHoldNothingUp) {
  auto server = start();
  // Taken after start(), so the server's own threads are part of the baseline.
  const std::size_t threads = threadCount();
  // Each starts a handshake record and then says nothing more.
  std::vector<nettest::Client> stalled;
  for (int i = 0; i < 100; ++i) {
    auto c = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(c);
    // Three bytes of TLS's five-byte record header, so the server can't yet know the record's
    // length and has to keep waiting.
    c.send(std::string("\x16\x03\x01", 3));
    stalled.push_back(std::move(c));
  }
  // With all of them waiting, one more refused peer gets its answer inside TLS (each stalled
  // handshake may take two seconds: waiting on them in turn would take minutes).
  auto x = overTls("127.0.0.2", get("/"));
  EXPECT_TRUE(x.handshake) << x.error;
  EXPECT_TRUE(x.closeNotify);
  EXPECT_EQ(parseReply({x.bytes, true}).status, "403 Forbidden");
  EXPECT_EQ(threadCount(), threads) << "no thread per refused peer";

  // At most kMaxRefusedPending are kept at once: the oldest were let go to make room.
  std::size_t open = 0;
  for (const auto& c : stalled) {
    pollfd p{c.fd, POLLIN, 0};
    // With no waiting time, poll returns 0 only if there is nothing to read and no hang-up, which
    // means the server still holds the connection. The check is an upper bound because some may
    // already have run out of time.
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  EXPECT_LE(open, td::TCPServer::kMaxRefusedPending);
  // None is kept past its time, and none is sent a byte it could not read.
  for (const auto& c : stalled) {
    // Five seconds leaves room for the two-second handshake limit. A plain-text refusal would be
    // of no use to a peer that has begun TLS, so the connection must end without a byte.
    auto d = c.recvUntilClosed(5s);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.bytes, "");
  }
}
