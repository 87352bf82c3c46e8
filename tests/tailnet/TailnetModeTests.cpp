// tdhost in tailnet mode, end to end: the real build/bin/tdhost runs in a network namespace of its
// own, joined by a veth pair to a second namespace holding the viewers' addresses, and finds the fake
// `tailscale` tool at /usr/local/bin through a bind mount in a private mount namespace.
//
//   host namespace: lo, 100.101.102.103/10 (this machine in the canned status)
//   peer namespace: 100.100.0.2/10 (ada-laptop, owner's own) and 100.100.0.3/10 (bob-desktop)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ShellOutput.h"
#include "FakeTailscale.h"
#include "TestCertificates.h"

using namespace std::chrono_literals;
using td::test::FakeTailscale;

namespace {

constexpr const char* kHostIP = "100.101.102.103";
constexpr const char* kAda = "100.100.0.2";
constexpr const char* kBob = "100.100.0.3";
constexpr const char* kDomain = "studio-mac.tail4c2e1.ts.net";  // this machine's MagicDNS name in the canned status

int sh(const std::string& command) { return std::system(command.c_str()); }

// Two network namespaces joined by a veth pair; names carry the pid so that parallel runs don't meet.
class Namespaces {
 public:
  Namespaces() {
    static std::atomic<int> serial{0};
    std::string id = std::to_string(::getpid()) + "x" + std::to_string(serial++);
    host = "tdtn-h" + id;
    peer = "tdtn-p" + id;
    std::string vh = "tdh" + id, vp = "tdp" + id;
    peerLink = vp;
    ok = sh("ip netns add " + host) == 0 && sh("ip netns add " + peer) == 0 &&
         sh("ip -n " + host + " link set lo up") == 0 && sh("ip -n " + peer + " link set lo up") == 0 &&
         sh("ip link add " + vh + " netns " + host + " type veth peer name " + vp + " netns " + peer) == 0 &&
         sh("ip -n " + host + " addr add " + kHostIP + "/10 dev " + vh) == 0 &&
         sh("ip -n " + peer + " addr add " + kAda + "/10 dev " + vp) == 0 &&
         sh("ip -n " + peer + " addr add " + kBob + "/10 dev " + vp) == 0 &&
         sh("ip -n " + host + " link set " + vh + " up") == 0 && sh("ip -n " + peer + " link set " + vp + " up") == 0;
  }
  ~Namespaces() {
    sh("ip netns del " + host + " 2>/dev/null");
    sh("ip netns del " + peer + " 2>/dev/null");
  }
  // Gives the peer namespace one more address of the tailnet.
  bool addPeerAddress(const std::string& ip) const {
    return sh("ip -n " + peer + " addr add " + ip + "/10 dev " + peerLink) == 0;
  }
  std::string host, peer, peerLink;
  bool ok = false;
};

// Runs `work` on a thread of its own that has joined the named network namespace; sockets made
// there stay in that namespace.
template <typename F>
auto inNamespace(const std::string& ns, F work) -> decltype(work()) {
  return std::async(std::launch::async, [&]() -> decltype(work()) {
           int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
           ::close(fd);
           return work();
         }).get();
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One GET over a fresh connection from `from` (any source when null); the whole reply, or "" when
// the connection could not be made.
std::string get(const std::string& ns, const char* from, const char* to, const std::string& path,
                const std::string& headers = "") {
  return inNamespace(ns, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from) {
      auto src = address(from, 0);
      if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(s);
        return std::string();
      }
    }
    auto dst = address(to, 7400);
    if (::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(s);
      return std::string();
    }
    std::string request = "GET " + path + " HTTP/1.1\r\n" +
                          (headers.empty() ? "Host: " + std::string(to) + ":7400\r\n" : headers) + "\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    ::close(s);
    return reply;
  });
}

// One request made by curl as the Unix user 65534 (nobody) inside the named network namespace;
// the whole reply.
std::string otherUserGet(const std::string& ns, const std::string& url) {
  std::string command = "ip netns exec " + ns + " setpriv --reuid 65534 --regid 65534 --clear-groups curl -s -i " +
                        "--max-time 5 '" + url + "' 2>&1";
  return tdtest::shellOutput(command);
}

// One GET over HTTPS made by curl inside the named network namespace from the address `from`, to
// this machine's MagicDNS name at kHostIP, trusting only the test CA; the whole reply, and curl's
// complaint when it has one.
std::string curlHttps(const std::string& ns, const char* from, const std::filesystem::path& caFile,
                      const std::string& path) {
  std::string command = "ip netns exec " + ns + " curl -sS -i --max-time 5 --cacert '" + caFile.string() +
                        "' --interface " + from + " --resolve " + kDomain + ":7400:" + kHostIP + " 'https://" +
                        kDomain + ":7400" + path + "' 2>&1";
  return tdtest::shellOutput(command);
}

// The process ids whose parent is `parent` and whose command name is `name`.
std::vector<pid_t> children(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
  }
  return found;
}

// The processes whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

// The number of threads of process pid (0 when it is gone).
std::size_t threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// Opens a WebSocket to the host from `from` and gives the connected socket (-1 unless it got 101).
int openWebSocket(const std::string& ns, const char* from) {
  return inNamespace(ns, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto src = address(from, 0);
    auto dst = address(kHostIP, 7400);
    if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(s);
      return -1;
    }
    std::string request = std::string("GET /ws HTTP/1.1\r\nHost: ") + kHostIP +
                          ":7400\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) reply += c;
    if (!reply.starts_with("HTTP/1.1 101 ")) {
      ::close(s);
      return -1;
    }
    return s;
  });
}

// Peers of the tailnet that are never let in, misbehaving the way a peer can to hold the host's
// connections: from each address it keeps `perAddress` connections open, and opens a new one a
// moment after the host lets one go, until stopped. Runs on a thread of its own that has joined the
// named network namespace.
class Strangers {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind {
    idle,       // says nothing
    halfTls,    // starts a TLS handshake record and stops
    slowloris,  // a request head, one byte a second, never finished
    request,    // a whole request in plain text, then waits for the identity lookup
  };
  struct Address {
    const char* ip;
    Kind kind;
  };
  // Longer than the host lets a peer it refuses at once linger: a connection kept open past this
  // was given a place.
  static constexpr auto kHeld = 3s;

  Strangers(std::string ns, std::vector<Address> addresses, std::size_t perAddress)
      : ns_(std::move(ns)), started_(Clock::now()) {
    for (const auto& a : addresses)
      for (std::size_t i = 0; i < perAddress; ++i) slots_.push_back(Slot{a.ip, a.kind});
    thread_ = std::thread([this] { run(); });
  }
  ~Strangers() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }
  // Connections opened in all.
  std::size_t opened() const { return opened_; }
  // The most connections held past kHeld at one moment.
  std::size_t mostHeld() const { return mostHeld_; }
  // The longest the host kept one connection open, counting those still open when stopped.
  Clock::duration longestHeld() const {
    std::lock_guard<std::mutex> guard(lock_);
    return longest_;
  }
  Clock::duration running() const { return Clock::now() - started_; }

 private:
  struct Slot {
    const char* ip;
    Kind kind;
    int fd = -1;
    Clock::time_point opened{}, nextByte{}, reopenAt{};
  };

  void run() {
    int nsFd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
      failed_ = true;
      if (nsFd >= 0) ::close(nsFd);
      return;
    }
    ::close(nsFd);
    std::vector<pollfd> fds;
    std::vector<Slot*> polled;
    while (!stopping_) {
      auto now = Clock::now();
      std::size_t held = 0;
      fds.clear();
      polled.clear();
      for (auto& slot : slots_) {
        if (slot.fd < 0 && now >= slot.reopenAt) connect(slot);
        if (slot.fd < 0) continue;
        if (slot.kind == Kind::slowloris && now >= slot.nextByte) {
          ::send(slot.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          slot.nextByte = now + 1s;
        }
        held += now - slot.opened > kHeld;
        fds.push_back({slot.fd, POLLIN, 0});
        polled.push_back(&slot);
      }
      mostHeld_ = std::max<std::size_t>(mostHeld_, held);
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char drop[4096];
        ssize_t n = ::recv(fds[i].fd, drop, sizeof drop, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // an answer: read on to its end
        Slot& slot = *polled[i];
        note(now - slot.opened);
        ::close(slot.fd);
        slot.fd = -1;
        slot.reopenAt = now + 200ms;
      }
    }
    auto now = Clock::now();
    for (auto& slot : slots_) {
      if (slot.fd < 0) continue;
      note(now - slot.opened);
      ::close(slot.fd);
    }
  }

  void connect(Slot& slot) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto src = address(slot.ip, 0);
    auto dst = address(kHostIP, 7400);
    if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(s);
      slot.reopenAt = Clock::now() + 200ms;
      return;
    }
    ++opened_;
    slot.fd = s;
    slot.opened = Clock::now();
    slot.nextByte = slot.opened + 1s;
    std::string first;
    switch (slot.kind) {
      case Kind::idle: break;
      // A handshake record of 512 bytes, of which only the start comes.
      case Kind::halfTls: first = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11); break;
      case Kind::slowloris: first = "GET / HTTP/1.1\r\nHost: " + std::string(kHostIP) + ":7400\r\n"; break;
      case Kind::request: first = "GET /api/info HTTP/1.1\r\nHost: " + std::string(kHostIP) + ":7400\r\n\r\n"; break;
    }
    if (!first.empty()) ::send(s, first.data(), first.size(), MSG_NOSIGNAL);
  }

  void note(Clock::duration held) {
    std::lock_guard<std::mutex> guard(lock_);
    longest_ = std::max(longest_, held);
  }

  const std::string ns_;
  const Clock::time_point started_;
  std::vector<Slot> slots_;  // the thread's own
  std::atomic<bool> stopping_{false}, failed_{false};
  std::atomic<std::size_t> opened_{0}, mostHeld_{0};
  mutable std::mutex lock_;  // guards longest_
  Clock::duration longest_{};
  std::thread thread_;  // last: starts once the rest is made
};

struct TailnetModeTest : ::testing::Test {
  Namespaces ns;
  FakeTailscale fake;

  void SetUp() override {
    ASSERT_TRUE(ns.ok) << "could not set up the network namespaces";
    fake.answerLikeTailnet();
  }

  // tdhost with `args`, in the host namespace, with the fake tool's directory over /usr/local/bin.
  std::unique_ptr<tdtest::ChildProcess> start(const std::vector<std::string>& args,
                                              tdtest::ChildProcess::Options options = {}) {
    const char* tdhost = std::getenv("TDHOST");
    std::vector<std::string> argv{"/usr/sbin/ip",  "netns", "exec", ns.host, "/usr/bin/unshare", "--mount",
                                  "--propagation", "private", "/bin/sh", "-c",
                                  "mount --bind \"$0\" /usr/local/bin && shift && exec \"$@\"",
                                  fake.dir().string(), "--", tdhost ? tdhost : "build/bin/tdhost"};
    // sh's "$0" is the directory; after the shift "$@" is tdhost and its arguments.
    argv.push_back("--test-pattern");  // no X display here
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<tdtest::ChildProcess>(argv, std::move(options));
  }
};

}  // namespace

TEST_F(TailnetModeTest, AllowedLoginsOtherLoginsAndTheLocalOwner) {
  auto host = start({"--allow", "Carol@Example.com", "--web-client"});
  ASSERT_TRUE(host->waitForStderr("ready: studio-mac is accepting Tarn Desktop connections on "
                                  "studio-mac.tail4c2e1.ts.net:7400"))
      << host->err();
  EXPECT_NE(host->err().find("] tailnet mode; allowed users: Carol@Example.com, ada@example.com\n"),
            std::string::npos)
      << host->err();

  // The owner's own laptop: admitted, and the answer is cached (one whois for two requests).
  for (int i = 0; i < 2; ++i) {
    std::string reply = get(ns.peer, kAda, kHostIP, "/api/info");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(reply.find("\"name\":\"studio-mac\""), std::string::npos) << reply;
  }
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 1);

  // Another user of the tailnet: refused with the reason, every time asking the tool again.
  for (int i = 1; i <= 2; ++i) {
    std::string reply = get(ns.peer, kBob, kHostIP, "/api/info");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
    EXPECT_NE(reply.find("Forbidden: bob@example.com on bob-desktop is not allowed"), std::string::npos) << reply;
    EXPECT_EQ(fake.callCount("whois --json 100.100.0.3"), i);
  }
  EXPECT_TRUE(host->waitForStderr("denied 100.100.0.3: bob@example.com on bob-desktop is not allowed"));

  // Loopback is the owner without asking the tool, even when the tool would now refuse everyone.
  fake.refuse("status --json", 1, "Logged out.");
  std::string local = get(ns.host, nullptr, "127.0.0.1", "/api/info");
  EXPECT_TRUE(local.starts_with("HTTP/1.1 200 ")) << local;
  EXPECT_EQ(fake.callCount("whois --json 127.0.0.1"), 0);
  // ... but only for the Unix user running tdhost: another user of this computer is refused.
  std::string other = otherUserGet(ns.host, "http://127.0.0.1:7400/api/info");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 403 ")) << other;
  EXPECT_NE(other.find("Forbidden: this local connection belongs to nobody (uid 65534); only root (uid 0), who runs "
                       "tdhost, may connect from this computer\n"),
            std::string::npos)
      << other;
  EXPECT_EQ(fake.callCount("whois --json 127.0.0.1"), 0);

  // The debug web client's page under this machine's MagicDNS names, full or short, may connect;
  // a page whose own name merely points at this machine may not.
  struct Page {
    std::string host;
    bool allowed;
  } pages[] = {{"studio-mac.tail4c2e1.ts.net:7400", true}, {"studio-mac:7400", true},
               {"100.101.102.103:7400", true}, {"attacker.example:7400", false}, {"studio-mac.tail4c2e1.ts.net", false}};
  for (const auto& page : pages) {
    std::string reply =
        get(ns.peer, kAda, kHostIP, "/api/info", "Host: " + page.host + "\r\nOrigin: http://" + page.host + "\r\n");
    EXPECT_TRUE(reply.starts_with(page.allowed ? "HTTP/1.1 200 " : "HTTP/1.1 403 ")) << page.host << "\n" << reply;
  }

  // The host itself learnt about this machine once, at start-up.
  EXPECT_EQ(fake.callCount("status --json"), 1);
  EXPECT_EQ(fake.callCount("ip -4"), 1);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, ViewOnlyLoginsAreListedWithTheirRoleAndAdmitted) {
  // The owner named for viewing keeps full control; bob may watch.
  auto host = start({"--allow-view", "bob@example.com", "--allow-view", "ADA@example.com"});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  EXPECT_NE(host->err().find("] tailnet mode; allowed users: ada@example.com, bob@example.com (view only)\n"),
            std::string::npos)
      << host->err();
  EXPECT_TRUE(get(ns.peer, kBob, kHostIP, "/api/info").starts_with("HTTP/1.1 200 "));
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, NoLocalListensOnTheTailscaleAddressOnly) {
  auto host = start({"--no-local", "--allow", "bob@example.com"});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  EXPECT_NE(host->err().find("tailnet mode; allowed users: ada@example.com, bob@example.com\n"), std::string::npos);
  EXPECT_TRUE(get(ns.peer, kBob, kHostIP, "/api/info").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(get(ns.host, nullptr, "127.0.0.1", "/api/info"), "");  // nobody listens there
  // Without the local owner policy a loopback peer on the Tailscale address is simply not on the tailnet.
  std::string viaLo = get(ns.host, "127.0.0.1", kHostIP, "/api/info");
  EXPECT_TRUE(viaLo.starts_with("HTTP/1.1 403 ")) << viaLo;
  EXPECT_NE(viaLo.find("Forbidden: 127.0.0.1 is not a tailnet address"), std::string::npos) << viaLo;

  // Such peers are answered and let go right after accept, even when they never say a word: many
  // idle connections hold nothing on the host.
  auto idle = inNamespace(ns.host, [] {
    std::vector<int> sockets;
    for (int i = 0; i < 100; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto src = address("127.0.0.1", 0);
      auto dst = address(kHostIP, 7400);
      if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(s);
        continue;
      }
      timeval tv{3, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockets.push_back(s);
    }
    int refused = 0;
    for (int s : sockets) {
      std::string reply;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
      if (n == 0 && reply.starts_with("HTTP/1.1 403 ")) ++refused;  // answered and closed, not timed out
      ::close(s);
    }
    return std::pair{int(sockets.size()), refused};
  });
  EXPECT_EQ(idle.first, 100);
  EXPECT_EQ(idle.second, 100);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, PortTakenOnLoopbackNamesBothAddresses) {
  int taken = inNamespace(ns.host, [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = address("127.0.0.1", 7400);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  ASSERT_GE(taken, 0);
  auto host = start({});
  EXPECT_EQ(host->wait(), 2);
  std::string err = host->err();
  EXPECT_TRUE(err.find("tdhost: could not listen on 100.101.102.103, 127.0.0.1 port 7400: bind ") !=
              std::string::npos)
      << err;
  EXPECT_EQ(err.find("ready: "), std::string::npos) << err;
  ::close(taken);
}

TEST_F(TailnetModeTest, StartUpFailures) {
  const std::string status = FakeTailscale::fixture("status.json");
  auto withoutUsers = status;
  withoutUsers.replace(withoutUsers.find("\"User\": {"), 9, "\"Users\": {");
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"tool missing", [&] { std::filesystem::remove(fake.dir() / "tailscale"); }, {},
       "tdhost: Tailscale is required: the tailscale CLI was not found (install Tailscale, or enable its CLI)\n"},
      {"logged out", [&] { fake.refuse("status --json", 1, "Logged out.\n"); }, {"--listen", kHostIP},
       "tdhost: Tailscale is required: tailscale status --json failed: Logged out.\n"},
      {"no IPv4 address", [&] { fake.answer("ip -4", "\n"); }, {},
       "tdhost: Tailscale is required: tailscale has no IPv4 address; is it connected?\n"},
      {"status without Self", [&] { fake.answer("status --json", "{\"Peer\": {}}"); }, {},
       "tdhost: Tailscale is required: tailscale status has no Self\n"},
      {"listen outside the tailnet", [] {}, {"--listen", "10.0.0.5"},
       "tdhost: --listen must be a Tailscale address (or use --no-auth on 127.0.0.1)\n"},
      {"listen on loopback", [] {}, {"--listen", "127.0.0.1"},
       "tdhost: --listen must be a Tailscale address (or use --no-auth on 127.0.0.1)\n"},
      {"no owner and no --allow", [&] { fake.answer("status --json", withoutUsers); }, {},
       "tdhost: could not determine this machine's Tailscale owner; pass --allow LOGIN\n"},
      {"empty --allow does not count", [&] { fake.answer("status --json", withoutUsers); }, {"--allow", ""},
       "tdhost: could not determine this machine's Tailscale owner; pass --allow LOGIN\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answerLikeTailnet();
    c.setUp();
    auto host = start(c.args);
    EXPECT_EQ(host->wait(), 2);
    std::string err = host->err();
    EXPECT_TRUE(err.ends_with(c.message)) << err;
    EXPECT_EQ(err.find("ready: "), std::string::npos) << err;
    if (!std::filesystem::exists(fake.dir() / "tailscale"))
      std::filesystem::create_symlink(FakeTailscale::fixtureDir() / "tailscale", fake.dir() / "tailscale");
  }
}

TEST_F(TailnetModeTest, OwnerlessMachineStartsWithAllowAndListenGiven) {
  const std::string status = FakeTailscale::fixture("status.json");
  auto withoutUsers = status;
  withoutUsers.replace(withoutUsers.find("\"User\": {"), 9, "\"Users\": {");
  fake.answer("status --json", withoutUsers);
  fake.refuse("ip -4", 1, "must not be asked when --listen is given");
  auto host = start({"--listen", kHostIP, "--no-local", "--allow", "bob@example.com", "--allow", "BOB@example.com"});
  ASSERT_TRUE(host->waitForStderr("ready: studio-mac is accepting Tarn Desktop connections on "
                                  "studio-mac.tail4c2e1.ts.net:7400"))
      << host->err();
  EXPECT_NE(host->err().find("tailnet mode; allowed users: BOB@example.com, bob@example.com\n"), std::string::npos)
      << host->err();
  EXPECT_EQ(fake.callCount("ip -4"), 0);
  EXPECT_TRUE(get(ns.peer, kBob, kHostIP, "/api/info").starts_with("HTTP/1.1 200 "));
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, ManyRequestsFromOneAddressRunOneSlowWhois) {
  auto host = start({});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  fake.delay("whois --json 100.100.0.2", 2);
  std::vector<std::future<std::string>> replies;
  size_t mostRunning = 0;
  for (int i = 0; i < 8; ++i)  // the places of an address that has not been let in yet
    replies.push_back(std::async(std::launch::async, [&] { return get(ns.peer, kAda, kHostIP, "/api/info"); }));
  // Watch the host's children until every request has its answer.
  for (auto& reply : replies) {
    while (reply.wait_for(20ms) != std::future_status::ready)
      mostRunning = std::max(mostRunning, children(host->pid(), "tailscale").size());
  }
  for (auto& reply : replies) {
    std::string r = reply.get();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
  }
  EXPECT_EQ(mostRunning, 1u) << "tailscale processes at once";
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 1) << "later requests wait for the running whois";
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, RefusedPeersDoNotSeeTheToolsOwnWords) {
  auto host = start({});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  fake.refuse("whois --json 100.100.0.3", 1, "no peer at 100.100.0.3; socket /var/run/tailscale/tailscaled.sock\n");
  std::string reply = get(ns.peer, kBob, kHostIP, "/api/info");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
  EXPECT_NE(reply.find("Forbidden: whois 100.100.0.3 failed: tailscale whois --json 100.100.0.3 failed"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("tailscaled.sock"), std::string::npos) << reply;
  // The log keeps the whole story.
  EXPECT_TRUE(host->waitForStderr("denied 100.100.0.3: whois 100.100.0.3 failed: tailscale whois --json 100.100.0.3 "
                                  "failed: no peer at 100.100.0.3; socket /var/run/tailscale/tailscaled.sock"))
      << host->err();
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, APathCheckDoesNotOutliveItsSession) {
  auto host = start({"--test-pattern"});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  fake.delay("status --json", 30);  // from now on the path check hangs
  int ws = openWebSocket(ns.peer, kAda);
  ASSERT_GE(ws, 0);
  // The first path check has started (and logged its call) and hangs.
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((children(host->pid(), "tailscale").empty() || fake.callCount("status --json") < 2) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(children(host->pid(), "tailscale").size(), 1u) << "the session's first path check";
  ::close(ws);  // the viewer goes away
  ASSERT_TRUE(host->waitForStderr("ended: signaling closed")) << host->err();
  until = std::chrono::steady_clock::now() + 2s;
  while (!children(host->pid(), "tailscale").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(children(host->pid(), "tailscale").empty()) << "the lookup of an ended session still runs";
  EXPECT_EQ(fake.callCount("status --json"), 2) << "start-up, then one path check";
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, NoLookupOutlivesTheHost) {
  auto host = start({});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  // A hung whois whose `sleep` can be told apart from any other test's.
  const std::string seconds = std::to_string(30 + ::getpid() % 1000 / 1000.0);
  fake.delay("whois --json 100.100.0.2", std::stod(seconds));
  const std::string sleeping = std::string("sleep") + '\0' + seconds;
  auto reply = std::async(std::launch::async, [&] { return get(ns.peer, kAda, kHostIP, "/api/info"); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (processesMentioning(sleeping).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(processesMentioning(sleeping).size(), 1u);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
  until = std::chrono::steady_clock::now() + 2s;
  while (!processesMentioning(sleeping).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processesMentioning(sleeping).empty()) << "a tailscale lookup outlived the host";
  for (pid_t pid : processesMentioning(sleeping)) ::kill(pid, SIGKILL);
  reply.get();
}

TEST_F(TailnetModeTest, HttpsRefusalsAreReadOverTls) {
  // The fake tool issues this machine's certificate from a test CA; the host keeps it in a state
  // folder of the test's own.
  td::test::TestCertificates ca;
  ca.issue(kDomain, 90, fake.dir() / "cert.pem", fake.dir() / "key.pem");
  auto state = fake.dir() / "state";
  auto host = start({"--https", "--no-local"}, {{{"XDG_STATE_HOME", state.string()}}});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();
  ASSERT_NE(host->err().find("TLS certificate for " + std::string(kDomain) + " loaded"), std::string::npos) << host->err();

  // The owner's laptop is served over TLS.
  std::string served = curlHttps(ns.peer, kAda, ca.caFile(), "/api/info");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
  EXPECT_NE(served.find("\"name\":\"studio-mac\""), std::string::npos) << served;

  // A peer from outside the tailnet (refused right after accept) and a login that is not allowed
  // (refused after its request) read why, inside TLS.
  struct Refused {
    const char* from;
    std::string ns;
    std::string body;
  } refused[] = {
      {"127.0.0.1", ns.host, "Forbidden: 127.0.0.1 is not a tailnet address\n"},
      {kBob, ns.peer, "Forbidden: bob@example.com on bob-desktop is not allowed\n"},
  };
  for (const auto& r : refused) {
    std::string reply = curlHttps(r.ns, r.from, ca.caFile(), "/api/info");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.from << "\n" << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + r.body)) << r.from << "\n" << reply;
  }

  // Past the connections one address may hold, the busy answer too.
  std::vector<int> held = inNamespace(ns.peer, [] {
    std::vector<int> sockets;
    for (std::size_t i = 0; i < 32; ++i) {  // as many as one address may hold at all, silent: pending
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto src = address(kAda, 0);
      auto dst = address(kHostIP, 7400);
      if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0)
        sockets.push_back(s);
      else
        ::close(s);
    }
    return sockets;
  });
  EXPECT_EQ(held.size(), 32u);
  std::string busy = curlHttps(ns.peer, kAda, ca.caFile(), "/api/info");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\nBusy: too many connections to this computer\n")) << busy;
  for (int s : held) ::close(s);

  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(TailnetModeTest, StrangersHoldingConnectionsLeaveRoomForTheOwnerAndAllowedLogins) {
  td::test::TestCertificates ca;
  ca.issue(kDomain, 90, fake.dir() / "cert.pem", fake.dir() / "key.pem");
  // Five addresses of the tailnet whose owners are not let in: three never finish a request, and
  // the identity lookup of the other two hangs until the host gives up on it, or answers slowly.
  const std::vector<Strangers::Address> strangers = {{"100.100.0.10", Strangers::Kind::idle},
                                                     {"100.100.0.11", Strangers::Kind::halfTls},
                                                     {"100.100.0.12", Strangers::Kind::slowloris},
                                                     {"100.100.0.13", Strangers::Kind::request},
                                                     {"100.100.0.14", Strangers::Kind::request}};
  for (const auto& a : strangers) ASSERT_TRUE(ns.addPeerAddress(a.ip)) << a.ip;
  fake.delay("whois --json 100.100.0.13", 30);
  fake.delay("whois --json 100.100.0.14", 3);
  auto state = fake.dir() / "state";
  auto host = start({"--https", "--web-client"}, {{{"XDG_STATE_HOME", state.string()}}});
  ASSERT_TRUE(host->waitForStderr("ready: ")) << host->err();

  // Together they try for more connections than the host has places. Each connection it takes in
  // has a thread of its own while it lasts.
  const std::size_t idleThreads = threadCount(host->pid());
  std::size_t mostThreads = idleThreads;
  constexpr std::size_t kEach = 40;
  Strangers crowd(ns.peer, strangers, kEach);
  std::this_thread::sleep_for(Strangers::kHeld + 500ms);  // they hold what they were given
  ASSERT_FALSE(crowd.failed());

  // While they hold, and while the host drops and they replace what they hold (the heads of the
  // first ones run out after ten seconds), every request of the owner's loopback, the owner's page
  // and an allowed login over HTTPS is served.
  int rounds = 0;
  while (crowd.running() < 18s || rounds < 8) {
    ++rounds;
    std::string info = get(ns.host, nullptr, "127.0.0.1", "/api/info");
    EXPECT_TRUE(info.starts_with("HTTP/1.1 200 ")) << "round " << rounds << ": " << info;
    std::string page = get(ns.host, nullptr, "127.0.0.1", "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << "round " << rounds << ": " << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos) << page.substr(0, 200);
    std::string login = curlHttps(ns.peer, kAda, ca.caFile(), "/api/info");
    EXPECT_TRUE(login.starts_with("HTTP/1.1 200 OK\r\n")) << "round " << rounds << ": " << login;
    for (int i = 0; i < 6; ++i) {
      mostThreads = std::max(mostThreads, threadCount(host->pid()));
      std::this_thread::sleep_for(50ms);
    }
  }
  crowd.stop();

  // They did press: more connections were refused than they could hold, and they held many past
  // the refused peers' linger (some of those may only wait in the listening queue), but the host took
  // in no more than their pool of eight per address (a thread each; a few more for the requests
  // above and the lookups)...
  EXPECT_GT(crowd.opened(), strangers.size() * kEach);
  EXPECT_NE(host->err().find("too many connections: refusing 100.100.0.1"), std::string::npos) << host->err();
  EXPECT_GE(crowd.mostHeld(), strangers.size() * 4);
  EXPECT_GE(mostThreads, idleThreads + strangers.size() * 4);
  EXPECT_LE(mostThreads, idleThreads + strangers.size() * 8 + 8);
  // ... and none for longer than the request head's ten seconds, or the lookup's five and the
  // answer's linger after a head sent at once (with room for a busy machine).
  EXPECT_LT(crowd.longestHeld(), 14s);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(), 0);
}
