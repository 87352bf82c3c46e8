// SignalingConnection over a socket pair: the test thread is the main queue's thread and the read
// loop runs on a thread of its own, as on a connection thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "NetTestSupport.h"
#include "Network/SignalingConnection.h"
#include "TDCore/MainQueue.h"

using namespace std::chrono_literals;
using nettest::Client;
using nettest::clientFrame;

namespace {

// One live connection per test: `connection` owns one end of a socket pair and `peer` plays the
// remote client on the other. What the callbacks receive piles up here until a test pumps the main
// queue and looks at it.
struct Harness {
  std::shared_ptr<td::SignalingConnection> connection;
  Client peer;
  std::thread loop;
  std::vector<td::SignalMessage> messages;
  int closes = 0;
  bool offMain = false;
  // Atomic because the loop's thread sets it while the test thread polls it. The plain members
  // above rely on the callbacks running on the test thread, and `offMain` records a breach of
  // that.
  std::atomic<bool> loopEnded{false};

  Harness() {
    td::MainQueue::adoptCurrentThread();
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = Client(fds[1]);
    connection = std::make_shared<td::SignalingConnection>(std::make_shared<td::ClientSocket>(fds[0], "10.1.2.3"));
    // Both callbacks are in place before the loop's thread starts, so even the first frame finds a
    // receiver.
    connection->onMessage = [this](const td::SignalMessage& m) {
      if (!td::MainQueue::isMainThread()) offMain = true;
      messages.push_back(m);
    };
    connection->onClose = [this] {
      if (!td::MainQueue::isMainThread()) offMain = true;
      ++closes;
    };
    // The thread keeps its own reference to the connection, but holds the harness by bare pointer,
    // so the harness must not go away before the join in the destructor.
    loop = std::thread([c = connection, this] {
      c->runReadLoop();
      loopEnded = true;
    });
  }
  ~Harness() {
    // Closing first makes the read loop return; otherwise the join would wait for a peer that may
    // never send again. The pumping comes last because queued callbacks use this object, whose
    // members still exist here.
    connection->close();
    if (loop.joinable()) loop.join();
    nettest::pumpUntil([] { return false; }, 20ms);  // run what the loop queued
  }
  bool waitEnded() {
    // The flag is set on the loop's thread and the count rises on the main queue, so either may
    // come first. Waiting for more than zero leaves it to each test to check for exactly one.
    return nettest::pumpUntil([&] { return loopEnded && closes > 0; });
  }
};

}  // namespace

TEST(SignalingConnection, DeliversMaskedTextMessagesOnTheMainQueue) {
  Harness h;
  EXPECT_EQ(h.connection->ip, "10.1.2.3");
  ASSERT_TRUE(h.peer.send(clientFrame(1, R"({"type":"answer","sdp":"v=0"})")));
  ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 1; }));
  EXPECT_EQ(h.messages[0].type, "answer");
  EXPECT_EQ(h.messages[0].sdp, "v=0");
  // Invalid JSON and a message without a type are dropped; the connection stays usable.
  h.peer.send(clientFrame(1, "{not json"));
  h.peer.send(clientFrame(1, R"({"sdp":"x"})"));
  h.peer.send(clientFrame(2, R"({"type":"bye"})"));  // binary frames count as text
  ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 2; }));
  EXPECT_EQ(h.messages[1].type, "bye");
  // The condition never holds, so this pumps for the full 50 ms and gives a surplus message or an
  // unwanted close time to show up.
  nettest::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(h.messages.size(), 2u);
  EXPECT_EQ(h.closes, 0);
  EXPECT_FALSE(h.offMain);
}

TEST(SignalingConnection, FragmentsWithAPingBetweenAreOneMessage) {
  Harness h;
  std::string json = R"({"type":"ice","candidate":"candidate:1 1 udp 1 100.100.0.2 5000 typ host","sdpMLineIndex":0})";
  // The JSON is cut at bytes 10 and 30: opcode 1 opens the message, opcode 0 continues it, and the
  // last piece alone carries the final flag. The ping must be answered without disturbing the
  // bytes collected so far.
  h.peer.send(clientFrame(1, json.substr(0, 10), false));
  h.peer.send(clientFrame(9, "ping-data"));
  h.peer.send(clientFrame(0, json.substr(10, 20), false));
  h.peer.send(clientFrame(0, json.substr(30), true));
  auto pong = nettest::readServerFrame(h.peer);
  ASSERT_TRUE(pong);
  // 0x80 marks a final frame and 0x0A is the pong opcode; a pong returns the ping's payload.
  EXPECT_EQ(pong->b0, 0x8A);
  EXPECT_EQ(pong->payload, "ping-data");
  ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 1; }));
  EXPECT_EQ(h.messages[0].type, "ice");
  EXPECT_EQ(h.messages[0].sdpMLineIndex, 0);
  // A continuation frame without a first fragment is taken as a whole message.
  h.peer.send(clientFrame(0, R"({"type":"bye"})"));
  ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 2; }));
  nettest::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(h.messages.size(), 2u);
}

TEST(SignalingConnection, PayloadLimits) {
  {  // Exactly 1,048,576 bytes in one frame is accepted.
    Harness h;
    std::string json = R"({"type":"stats","message":")";
    // The opening is 27 bytes and the closing quote and brace are 2, so 1,048,547 letters fill the
    // message to the limit. The same 29 bytes are subtracted in the check below.
    json += std::string(1048576 - json.size() - 2, 'm') + "\"}";
    ASSERT_EQ(json.size(), 1048576u);
    // A frame this large may not fit in the socket's buffers, so it is sent from a second thread
    // while this one pumps.
    std::thread writer([&] { h.peer.send(clientFrame(1, json)); });
    ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 1; }));
    writer.join();
    EXPECT_EQ(h.messages[0].message->size(), 1048576u - 29);
  }
  {  // One more byte announced ends the connection before any payload is sent.
    Harness h;
    h.peer.send(nettest::announce(1, 1048577));
    ASSERT_TRUE(h.waitEnded());
    EXPECT_TRUE(h.peer.recvUntilClosed(2s).closed);
    EXPECT_EQ(h.closes, 1);
  }
  {  // Fragments that add up to more than the limit end the connection too.
    Harness h;
    // Each fragment is within the limit by itself. The sum is 27 + 600,000 = 600,027 after the
    // second and 1,200,027 after the third, which is past 1,048,576.
    std::string piece(600000, 'x');
    std::thread writer([&] {
      h.peer.send(clientFrame(1, R"({"type":"stats","message":")", false));
      h.peer.send(clientFrame(0, piece, false));
      h.peer.send(clientFrame(0, piece, false));
    });
    ASSERT_TRUE(h.waitEnded());
    writer.join();
    EXPECT_TRUE(h.messages.empty());
    EXPECT_EQ(h.closes, 1);
  }
}

TEST(SignalingConnection, EndsOnUnmaskedFrameCloseFrameOrPeerGone) {
  struct Case {
    const char* name;
    std::string bytes;
    bool hangUp;
  } cases[] = {
      {"unmasked", clientFrame(1, R"({"type":"bye"})", true, false), false},
      {"close frame", clientFrame(8, ""), false},
      {"peer gone mid-frame", clientFrame(1, R"({"type":"bye"})").substr(0, 7), true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.peer.send(c.bytes);
    // The seven bytes sent are a 2-byte header, the 4-byte mask and one of 14 payload bytes, so
    // the loop is still waiting for the rest. Shutting down just the writing side ends that wait
    // and leaves the peer able to read what comes back.
    if (c.hangUp) ::shutdown(h.peer.fd, SHUT_WR);
    ASSERT_TRUE(h.waitEnded()) << c.name;
    auto rest = h.peer.recvUntilClosed(2s);
    EXPECT_TRUE(rest.closed) << c.name;
    EXPECT_EQ(rest.bytes, "") << c.name << ": no close frame or status is sent";
    EXPECT_EQ(h.closes, 1) << c.name;
    EXPECT_TRUE(h.messages.empty()) << c.name;
    EXPECT_FALSE(h.offMain);
  }
}

TEST(SignalingConnection, SendWritesOneTextFrame) {
  Harness h;
  // The three sizes cover the three length forms of a frame: 100 fits in the second byte (0x64),
  // 200 needs the 16-bit form (0x00C8) and 70,000 the 64-bit form (0x11170). Heads with zero bytes
  // are built with an explicit length, as a plain literal would stop at the first zero.
  struct Case {
    std::size_t jsonSize;
    std::string head;
  } cases[] = {
      {100, "\x81\x64"},
      {200, std::string("\x81\x7E\x00\xC8", 4)},
      {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (const auto& c : cases) {
    td::SignalMessage m;
    m.type = "stats";
    // The JSON around the text takes 29 bytes, so a size of 100 leaves 71 letters.
    m.message = std::string(c.jsonSize - 29, 's');  // {"message":"…","type":"stats"} or the other order
    std::thread sender([&] { h.connection->send(m); });
    auto head = h.peer.recvExactly(c.head.size());
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, c.head);
    auto body = h.peer.recvExactly(c.jsonSize);
    sender.join();
    ASSERT_TRUE(body);
    // Comparing the decoded message keeps the test independent of the order of the keys.
    EXPECT_EQ(td::JSON::decodeSignal(*body), m);
  }
}

TEST(SignalingConnection, CloseThenPeerCloseSignalsTheEndOnce) {
  Harness h;
  h.peer.send(clientFrame(1, R"({"type":"bye"})"));
  ASSERT_TRUE(nettest::pumpUntil([&] { return h.messages.size() == 1; }));
  // The join blocks the test thread, so close() has to return without the main queue running and
  // before the peer has answered.
  std::thread([c = h.connection] { c->close(); }).join();  // from another thread
  auto closeFrame = nettest::readServerFrame(h.peer);
  ASSERT_TRUE(closeFrame);
  // 0x80 for a final frame plus opcode 8 for close; the empty payload means that no status code is
  // given.
  EXPECT_EQ(closeFrame->b0, 0x88);
  EXPECT_EQ(closeFrame->payload, "");
  h.peer.send(clientFrame(8, ""));  // the peer's own close, after ours
  ASSERT_TRUE(h.waitEnded());
  h.connection->close();  // and once more from the main thread
  nettest::pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(h.closes, 1);
  // Both callbacks are released once the end is signalled; nothing is written any more.
  EXPECT_FALSE(h.connection->onClose);
  EXPECT_FALSE(h.connection->onMessage);
  td::SignalMessage bye;
  bye.type = "bye";
  h.connection->send(bye);
  EXPECT_TRUE(h.peer.recvUntilClosed(1s).closed);
}

TEST(SignalingConnection, MessagesQueuedBeforeTheEndAreDeliveredFirst) {
  Harness h;
  std::vector<std::string> order;
  // Messages and the close go into one list, because the harness's separate members could not show
  // which came first. The close is still counted, since waitEnded() depends on it.
  h.connection->onMessage = [&](const td::SignalMessage& m) { order.push_back(m.type); };
  h.connection->onClose = [&] { order.push_back("closed"); ++h.closes; };
  // Twenty messages and the close frame go out in one send, so the loop can reach the end while
  // earlier messages still wait on the main queue. The close must then queue behind them, making
  // 21 entries with "closed" last.
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += clientFrame(1, R"({"type":"m)" + std::to_string(i) + R"("})");
  burst += clientFrame(8, "");
  h.peer.send(burst);
  ASSERT_TRUE(h.waitEnded());
  ASSERT_EQ(order.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], "m" + std::to_string(i));
  EXPECT_EQ(order.back(), "closed");
}
