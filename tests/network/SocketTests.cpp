// ClientSocket reads, writes and close over real socket pairs; TCPServer over loopback TCP;
// the WebSocket frame reader over a socket pair.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "NetTestSupport.h"
#include "Network/ClientSocket.h"
#include "Network/ConnectionLimits.h"
#include "Network/TCPServer.h"
#include "Network/WebSocket.h"
#include "TDCore/AccessDenied.h"

using namespace std::chrono_literals;
using nettest::Client;

namespace {

struct Pair {
  std::shared_ptr<td::ClientSocket> socket;  // the host side
  Client peer;                               // the other end
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{std::make_shared<td::ClientSocket>(fds[0], "test"), Client(fds[1])};
}

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Runs fn on another thread; nothing if it has not returned within limit.
template <class T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto future = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

TEST(ClientSocket, ReadUntilHonoursTheLimitOnlyAfterASearchFails) {
  {  // 11 bytes without the delimiter, peer stays open: nothing, and no waiting for more.
    auto p = makePair();
    ASSERT_TRUE(p.peer.send("abcdefghijk"));
    auto got = within<std::optional<std::string>>(2s, [&] { return p.socket->read("\r\n", 10); });
    ASSERT_TRUE(got) << "read(until:max:) waited for more bytes past its limit";
    EXPECT_FALSE(*got);
    p.socket->close();
  }
  {  // The delimiter inside the first arrival is found although the arrival is past the limit.
    auto p = makePair();
    ASSERT_TRUE(p.peer.send("abcdefghijklmnop\r\nrest"));
    auto got = p.socket->read("\r\n", 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "abcdefghijklmnop");
    EXPECT_EQ(p.socket->read(4), "rest");  // bytes after the delimiter stay buffered
    p.socket->close();
  }
  {  // A delimiter split across arrivals, then a second read from what is left.
    auto p = makePair();
    std::thread writer([&] {
      p.peer.send("GET / HTTP/1.1\r\nA: b\r");
      std::this_thread::sleep_for(50ms);
      p.peer.send("\n\r\nnext\r\n\r\n");
    });
    EXPECT_EQ(p.socket->read("\r\n\r\n", 100), "GET / HTTP/1.1\r\nA: b");
    EXPECT_EQ(p.socket->read("\r\n\r\n", 100), "next");
    writer.join();
    p.socket->close();
  }
  {  // Peer closes before the delimiter.
    auto p = makePair();
    p.peer.send("partial");
    ::shutdown(p.peer.fd, SHUT_WR);
    EXPECT_FALSE(p.socket->read("\r\n\r\n", 100));
    p.socket->close();
  }
}

TEST(ClientSocket, ReadExactly) {
  {
    auto p = makePair();
    p.peer.send("abc");
    ::shutdown(p.peer.fd, SHUT_WR);
    EXPECT_FALSE(p.socket->read(5));
    p.socket->close();
  }
  {
    auto p = makePair();
    EXPECT_EQ(p.socket->read(0), "");  // at once, no system call needed
    std::string big(100000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    std::thread writer([&] { p.peer.send(big + "tail"); });
    EXPECT_EQ(p.socket->read(big.size()), big);
    EXPECT_EQ(p.socket->read(4), "tail");
    writer.join();
    p.socket->close();
  }
}

TEST(ClientSocket, WriteAfterCloseAndCloseTwice) {
  auto p = makePair();
  int fd = p.socket->fd();
  EXPECT_TRUE(p.socket->write("hello"));
  EXPECT_TRUE(p.socket->write(""));
  EXPECT_EQ(p.peer.recvExactly(5), "hello");
  p.socket->close();
  EXPECT_FALSE(descriptorOpen(fd));
  // A new descriptor may take the same number; a second close must leave it alone.
  int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  p.socket->close();
  EXPECT_TRUE(descriptorOpen(reused));
  EXPECT_FALSE(p.socket->write("late"));
  EXPECT_TRUE(p.peer.recvUntilClosed(1s).closed);
  EXPECT_FALSE(p.socket->read(1));
  ::close(reused);
}

TEST(ClientSocket, CloseFromAnotherThreadWakesTheReader) {
  auto p = makePair();
  auto reader = std::async(std::launch::async, [&] { return p.socket->read("\r\n\r\n", 65536); });
  std::this_thread::sleep_for(100ms);
  p.socket->close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
}

// A handler installed without SA_RESTART makes blocking calls fail with EINTR; for the connection
// that is neither the peer closing nor a failed send of its queued bytes.
TEST(ClientSocket, SignalsInterruptingTheReadingThreadEndNothing) {
  static std::atomic<int> delivered{0};
  struct sigaction interrupting {}, previous{};
  interrupting.sa_handler = [](int) { ++delivered; };
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

  auto p = makePair();
  std::promise<pthread_t> readerThread;
  std::atomic<bool> returned{false};
  std::optional<std::string> got;
  std::thread reader([&] {
    readerThread.set_value(::pthread_self());
    got = p.socket->read("\r\n", 100);
    returned = true;
  });
  const pthread_t thread = readerThread.get_future().get();
  // Signals the reading thread every few milliseconds until done() holds.
  auto interrupt = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      ::pthread_kill(thread, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  };
  std::this_thread::sleep_for(50ms);
  // While it waits for input.
  interrupt([&] { return returned.load() || delivered >= 10; });
  EXPECT_GE(delivered.load(), 10);
  EXPECT_FALSE(returned) << "the read ended on a signal";

  // While it sends a queue that the peer drains only now.
  std::string big(4 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_TRUE(p.socket->write(big));
  std::atomic<bool> drained{false};
  std::optional<std::string> received;
  std::thread drain([&] {
    received = p.peer.recvExactly(big.size());
    drained = true;
  });
  delivered = 0;
  interrupt([&] { return drained.load(); });
  drain.join();
  EXPECT_GE(delivered.load(), 1);
  EXPECT_TRUE(received == big) << (received ? received->size() : 0) << " bytes arrived";
  EXPECT_FALSE(returned) << "the read ended on a signal";

  ASSERT_TRUE(p.peer.send("hello\r\n"));
  reader.join();
  EXPECT_EQ(got, "hello");
  p.socket->close();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ClientSocket, WriteToAGonePeerFailsWithoutSignal) {
  auto p = makePair();
  p.peer = Client();  // gone
  std::string big(1 << 20, 'x');
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
  EXPECT_FALSE(p.socket->write(big));
  p.socket->close();
}

TEST(ClientSocket, ConcurrentWritesNeverInterleave) {
  auto p = makePair();
  constexpr int kWriters = 4, kEach = 50;
  std::string drained;
  std::thread reader([&] {
    auto d = p.peer.recvUntilClosed(10s);
    drained = d.bytes;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) p.socket->write("<" + std::string(5000, char('a' + w)) + ">");
    });
  for (auto& t : writers) t.join();
  // What the socket did not take at once waits in the queue for the connection's own thread.
  EXPECT_TRUE(p.socket->flush(td::ClientSocket::Clock::now() + 10s));
  p.socket->close();
  reader.join();
  ASSERT_EQ(drained.size(), std::size_t(kWriters * kEach * 5002));
  for (std::size_t at = 0; at < drained.size(); at += 5002) {
    ASSERT_EQ(drained[at], '<');
    ASSERT_EQ(drained[at + 5001], '>');
    EXPECT_EQ(drained.find_first_not_of(drained[at + 1], at + 1), at + 5001);
  }
}

namespace {
std::set<std::string> threadNames() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}
}  // namespace

TEST(TCPServer, ListensOnIPv4AndIPv6AndReportsPeers) {
  struct Case {
    const char* listen;
    const char* connect;
    const char* peer;
    int family;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", AF_INET},
      {"::1", "::1", "::1", AF_INET6},
      // An IPv4 client reaching an IPv6 socket: reported as plain IPv4 text.
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", AF_INET6},
  };
  for (const auto& c : cases) {
    // Shared with the connection thread, which may still be finishing when this loop moves on.
    auto seen = std::make_shared<std::promise<std::string>>();
    td::TCPServer server(c.listen, 0, [seen](std::shared_ptr<td::ClientSocket> client) {
      client->write("hi " + client->ip());
      client->close();
      seen->set_value(client->ip());
    });
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(server.fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, c.family) << c.listen;
    auto client = nettest::connectTo(c.connect, server.port());
    ASSERT_TRUE(client) << c.listen;
    auto reply = client.recvUntilClosed();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, std::string("hi ") + c.peer);
    auto peer = seen->get_future();
    ASSERT_EQ(peer.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(peer.get(), c.peer);
    EXPECT_TRUE(threadNames().count("tdhost.accept"));
  }
}

TEST(TCPServer, CreationErrors) {
  auto message = [](const std::string& host, uint16_t port) -> std::string {
    try {
      td::TCPServer s(host, port, [](std::shared_ptr<td::ClientSocket> c) { c->close(); });
      return "";
    } catch (const td::AccessDenied& e) {
      return e.description();
    }
  };
  EXPECT_EQ(message("localhost", 0).rfind("bad address localhost: ", 0), 0u) << message("localhost", 0);
  EXPECT_EQ(message("127.0.0.300", 0).rfind("bad address 127.0.0.300: ", 0), 0u);
  EXPECT_EQ(message("::zz", 0).rfind("bad address ::zz: ", 0), 0u);

  td::TCPServer first("127.0.0.1", 0, [](std::shared_ptr<td::ClientSocket> c) { c->close(); });
  uint16_t port = first.port();
  EXPECT_EQ(message("127.0.0.1", port), "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  // 192.0.2.1 is a documentation address that no interface here carries: binding it fails.
  EXPECT_EQ(message("192.0.2.1", port).rfind("bind 192.0.2.1:" + std::to_string(port) + ": ", 0), 0u);
}

TEST(TCPServer, ConnectionsAreServedInParallel) {
  std::atomic<int> inside{0};
  std::promise<void> both;
  std::atomic<bool> signalled{false};
  td::TCPServer server("127.0.0.1", 0, [&](std::shared_ptr<td::ClientSocket> client) {
    if (++inside == 2 && !signalled.exchange(true)) both.set_value();
    client->read(1);  // blocks until its own peer sends
    client->write("done");
    client->close();
  });
  auto a = nettest::connectTo("127.0.0.1", server.port());
  auto b = nettest::connectTo("127.0.0.1", server.port());
  ASSERT_EQ(both.get_future().wait_for(2s), std::future_status::ready) << "a connection waited for another";
  a.send("x");
  b.send("x");
  EXPECT_EQ(a.recvUntilClosed().bytes, "done");
  EXPECT_EQ(b.recvUntilClosed().bytes, "done");
}

TEST(TCPServer, GateRefusesAndCapsRightAfterAccept) {
  std::atomic<int> served{0};
  td::TCPServer::Gate gate;
  gate.refuse = [](const std::string& ip) -> std::optional<std::string> {
    if (ip == "127.0.0.2") return std::string("go away");
    return std::nullopt;
  };
  td::ConnectionBudget::Rules rules;
  rules.total = 3;
  rules.perAddress = 2;
  gate.limits = std::make_shared<td::ConnectionLimits>(rules);
  gate.busyReply = "busy";
  td::TCPServer server("127.0.0.1", 0, [&](std::shared_ptr<td::ClientSocket> client) {
    ++served;
    client->read(1);  // holds its place until its peer sends or goes
    client->close();
  }, gate);
  auto from = [&](const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(server.port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return Client(fd);
  };
  // Refused by the gate: its answer, then the end, and no thread.
  auto refused = from("127.0.0.2");
  auto r = refused.recvUntilClosed(2s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "go away");
  // Two places per address and three in all.
  auto a1 = from("127.0.0.1"), a2 = from("127.0.0.1");
  auto a3 = from("127.0.0.1");
  EXPECT_EQ(a3.recvUntilClosed(2s).bytes, "busy");
  auto b1 = from("127.0.0.3");
  auto b2 = from("127.0.0.3");
  EXPECT_EQ(b2.recvUntilClosed(2s).bytes, "busy");
  EXPECT_TRUE(nettest::pumpUntil([&] { return served == 3; }, 2s));
  // A place is given back when its connection ends.
  a1 = Client();
  EXPECT_TRUE(nettest::pumpUntil([&] { return gate.limits->openCount() == 2; }, 2s));
  auto a4 = from("127.0.0.1");
  EXPECT_TRUE(nettest::pumpUntil([&] { return served == 4; }, 2s));
}

TEST(TCPServer, DestroyingItEndsConnectionsAndWaitsForTheirThreads) {
  std::atomic<int> ended{0};
  std::vector<Client> peers;
  {
    td::TCPServer server("127.0.0.1", 0, [&](std::shared_ptr<td::ClientSocket> client) {
      client->read("\r\n\r\n", 100);  // never comes
      std::this_thread::sleep_for(50ms);
      ++ended;
    });
    for (int i = 0; i < 5; ++i) peers.push_back(nettest::connectTo("127.0.0.1", server.port()));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(ended, 5);
}

TEST(WebSocketReader, FramesByLengthMaskAndLimit) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    std::optional<std::size_t> payload;  // nothing: the reader gives up
  } cases[] = {
      {"short text", nettest::clientFrame(1, "hello"), false, 5},
      {"16-bit length", nettest::clientFrame(1, std::string(300, 'a')), false, 300},
      {"64-bit length", nettest::clientFrame(2, std::string(70000, 'b')), false, 70000},
      {"empty ping", nettest::clientFrame(9, ""), false, 0},
      {"exactly the limit", nettest::clientFrame(1, std::string(1048576, 'c')), false, 1048576},
      {"unmasked", nettest::clientFrame(1, "hello", true, false), false, std::nullopt},
      // Announced but never sent: the reader must refuse without waiting for the payload.
      {"over the limit", nettest::announce(1, 1048577), false, std::nullopt},
      {"huge 64-bit length", nettest::announce(1, ~0ull), false, std::nullopt},
      {"truncated payload", nettest::clientFrame(1, "hello").substr(0, 8), true, std::nullopt},
      {"truncated length", std::string("\x81\xFE\x01", 3), true, std::nullopt},
      {"one byte", std::string("\x81", 1), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = makePair();
    std::thread writer([&] {
      p.peer.send(c.bytes);
      if (c.closeAfter) ::shutdown(p.peer.fd, SHUT_WR);
    });
    auto got = within<std::optional<td::WebSocket::Frame>>(5s, [&] { return td::WebSocket::readFrame(*p.socket); });
    writer.join();
    ASSERT_TRUE(got) << c.name << ": reader blocked";
    if (c.payload) {
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ((*got)->payload.size(), *c.payload) << c.name;
      EXPECT_TRUE((*got)->fin);
    } else {
      EXPECT_FALSE(*got) << c.name;
    }
    p.socket->close();
  }
}

TEST(WebSocketReader, UnmasksAndKeepsFinAndOpcode) {
  auto p = makePair();
  std::string payload;
  for (int i = 0; i < 1000; ++i) payload.push_back(char(i * 31));
  std::string wire = nettest::clientFrame(1, payload.substr(0, 3), false) + nettest::clientFrame(0, payload, true);
  wire[0] = char(wire[0] | 0x70);  // reserved bits are ignored
  p.peer.send(wire);
  auto first = td::WebSocket::readFrame(*p.socket);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fin);
  EXPECT_EQ(first->opcode, 1);
  EXPECT_EQ(first->payload, payload.substr(0, 3));
  auto second = td::WebSocket::readFrame(*p.socket);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->fin);
  EXPECT_EQ(second->opcode, 0);
  EXPECT_EQ(second->payload, payload);
  p.socket->close();
}
