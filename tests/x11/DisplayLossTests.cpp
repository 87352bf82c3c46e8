// The X server going away under the host (a logout, a display-manager restart, a crash), on real
// Xvfb servers: every X client lets go of its broken connection at once, whichever thread met the
// loss, and the display watch tells once that the display is gone and once that it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "platform/ScreenGrabber.h"
#include "platform/linux/X11Clipboard.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11DisplayWatch.h"
#include "platform/linux/XFixesCursorSource.h"
#include "platform/linux/XInputPointerTracker.h"
#include "platform/linux/XTestEventPoster.h"

using namespace std::chrono_literals;
using td::test::XvfbServer;

namespace {

// Runs fn on a thread of its own. A call still running after the limit is stuck for good (on a
// broken connection nothing will ever wake it): the process ends at once with the reason, since
// a stuck thread cannot be joined.
void finishesWithin(std::chrono::seconds limit, const std::string& what, const std::function<void()>& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %llds\n", what.c_str(), (long long)limit.count());
    std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// Each client meets the loss on the thread that uses it (its own, or here one standing for the
// capture and input queues) and is destroyed on another, as the host's main thread does: none of
// them may wait for the display lock Xlib's I/O-error path took, nor talk to a server any more.
TEST(DisplayLoss, everyClientLetsGoOfACrashedDisplayFromAnotherThread) {
  XvfbServer xvfb(640, 480);
  auto tracker = std::make_unique<td::platform::XInputPointerTracker>();
  ASSERT_EQ(tracker->start(16ms), "");
  auto clipboard = std::make_unique<td::platform::X11Clipboard>(1 << 20);
  ASSERT_EQ(clipboard->start(), "");
  clipboard->setText("held here");  // owns the selection with a window of its own
  std::unique_ptr<td::platform::ScreenGrabber> grabber = td::platform::connectScreenGrabber();
  grabber->begin(td::platform::PixelRect{0, 0, 640, 480}, true);
  grabber->watch([] {});
  auto poster = std::make_unique<td::platform::XTestEventPoster>();
  ASSERT_TRUE(poster->typeCharacter(U'\u263a'));  // not on the keymap: binds a spare key
  auto cursor = std::make_unique<td::platform::XFixesCursorSource>();
  ASSERT_TRUE(cursor->current());
  std::this_thread::sleep_for(td::platform::XTestEventPoster::kBindingLife + 50ms);  // the spare key may be emptied now

  xvfb.crash();
  std::thread([&] {
    eventually([&] {
      grabber->process();
      return grabber->lostReason().has_value();
    });
    poster->tidy({});  // would empty the spare key: meets the loss here, and keeps the connection
    cursor->current();
  }).join();
  ASSERT_TRUE(grabber->lostReason());
  EXPECT_EQ(*grabber->lostReason(), "the connection to X display " + xvfb.name() + " was lost");
  EXPECT_TRUE(eventually([&] { return clipboard->lost(); }));
  EXPECT_FALSE(cursor->current());
  finishesWithin(5s, "the event poster letting go of its connection", [&] { EXPECT_FALSE(poster->canPost()); });

  finishesWithin(5s, "destroying the pointer tracker", [&] { tracker.reset(); });
  finishesWithin(5s, "destroying the clipboard", [&] { clipboard.reset(); });
  finishesWithin(5s, "destroying the screen grabber", [&] { grabber.reset(); });
  finishesWithin(5s, "destroying the event poster", [&] { poster.reset(); });
  finishesWithin(5s, "destroying the cursor source", [&] { cursor.reset(); });
}

// The clipboard taking the selection asks the server for the time and waits for its answer; a
// server that dies meanwhile ends the wait, and the clipboard's thread with it.
TEST(DisplayLoss, theClipboardWaitingForTheServerLetsGoWhenItDies) {
  XvfbServer xvfb(320, 240);
  auto clipboard = std::make_unique<td::platform::X11Clipboard>(1 << 20);
  ASSERT_EQ(clipboard->start(), "");
  xvfb.freeze();
  clipboard->setText("copied by a viewer");
  std::this_thread::sleep_for(200ms);  // the clipboard's thread waits for the server's time now
  xvfb.crash();
  EXPECT_TRUE(eventually([&] { return clipboard->lost(); }));
  finishesWithin(5s, "destroying the clipboard", [&] { clipboard.reset(); });
}

// One connection broken while the server stays (the server killed that client) is no display
// loss: the watch finds the display at once. The server going away breaks every connection, and
// the watch says once that it is gone and once, when a server runs on the same display number
// again, that it is back.
TEST(DisplayLoss, theWatchTellsOnceThatTheDisplayIsGoneAndOnceThatItIsBack) {
  const int number = XvfbServer::freeNumber(520, 620);
  ASSERT_GE(number, 0) << "no free display number";
  auto xvfb = XvfbServer::onNumber(number, 320, 240);
  const std::string name = ":" + std::to_string(number);

  std::mutex mutex;
  std::vector<std::string> told;
  auto tell = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(std::move(what));
  };
  auto toldNow = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return told;
  };
  td::platform::X11DisplayWatch watch(100ms);
  watch.onGone = [&](const std::string& display) { tell("gone " + display); };
  watch.onBack = [&](const std::string& display, bool wasGone) { tell((wasGone ? "back " : "reachable ") + display); };
  watch.start();

  auto victim = td::platform::X11Connection::open();
  Window window = XCreateSimpleWindow(victim->display(), DefaultRootWindow(victim->display()), 0, 0, 1, 1, 0, 0, 0);
  XSync(victim->display(), False);
  {
    auto killer = td::platform::X11Connection::open();
    XKillClient(killer->display(), window);
    XSync(killer->display(), False);
  }
  XSync(victim->display(), False);  // meets the closed connection
  EXPECT_TRUE(victim->lost());
  ASSERT_TRUE(eventually([&] { return !toldNow().empty(); })) << "the broken connection was not noticed";
  EXPECT_EQ(toldNow(), std::vector<std::string>{"reachable " + name});
  victim.reset();

  auto first = td::platform::X11Connection::open();
  auto second = td::platform::X11Connection::open();
  xvfb->crash();
  XSync(first->display(), False);
  XSync(second->display(), False);
  ASSERT_TRUE(first->lost() && second->lost());
  ASSERT_TRUE(eventually([&] { return toldNow().size() == 2; }));
  std::this_thread::sleep_for(500ms);  // several tries of the watch while the display is away
  EXPECT_EQ(toldNow(), (std::vector<std::string>{"reachable " + name, "gone " + name}));

  xvfb = XvfbServer::onNumber(number, 320, 240);
  ASSERT_TRUE(eventually([&] { return toldNow().size() == 3; }));
  EXPECT_EQ(toldNow().back(), "back " + name);
  // The new server serves new connections.
  auto again = td::platform::X11Connection::open();
  EXPECT_TRUE(again->succeeds([&] { XSync(again->display(), False); }));
}
