// The X11 clipboard against a private Xvfb server, with xclip as the other program: text copied
// there is reported, text set here is what xclip pastes, small and large (incremental), and text
// over the limit is reported by its size only; an incremental hand-over to a client that vanishes
// or stalls is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TDCore/Messages.h"
#include "XvfbServer.h"
#include "platform/linux/X11Clipboard.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Text of the given size in bytes, with multi-byte characters and line breaks in it.
std::string sample(size_t bytes) {
  const std::string unit = "line \u00e9\u20ac\U0001F600 x\n";  // 20 bytes
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  text.append(bytes - text.size(), 'y');
  return text;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<td::test::XvfbServer>(320, 240);
    file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/td-clipboard-" +
           std::to_string(getpid()) + ".txt";
    clipboard = std::make_unique<td::platform::X11Clipboard>(td::kClipboardLimit);
    clipboard->onChange = [this](td::platform::ClipboardContent content) {
      std::lock_guard lock(mutex);
      if (content.text) texts.push_back(std::move(*content.text));
      if (content.textTooLarge) tooLarge.push_back(content.textTooLarge);
      changed.notify_all();
    };
    ASSERT_EQ(clipboard->start(), "");
  }
  void TearDown() override {
    clipboard.reset();
    xvfb.reset();  // xclip, still serving, ends with the server
    std::remove(file.c_str());
  }

  // Copies the text in another program (xclip keeps serving it in the background).
  void copyElsewhere(const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(std::system(("xclip -selection clipboard -i " + file).c_str()), 0);
  }
  bool waitFor(size_t textCount, size_t tooLargeCount) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return texts.size() >= textCount && tooLarge.size() >= tooLargeCount; });
  }
  std::string paste(const std::string& target = "UTF8_STRING") {
    return output("xclip -selection clipboard -o -t '" + target + "'");
  }

  std::unique_ptr<td::test::XvfbServer> xvfb;
  std::string file;
  std::unique_ptr<td::platform::X11Clipboard> clipboard;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<size_t> tooLarge;
};

TEST_F(ClipboardTest, TextCopiedElsewhereIsReported) {
  const std::string small = "gr\u00fc\u00df dich \u65e5\u672c\n\ttab";
  const std::string large = sample(900 * 1024);
  const std::string atLimit = sample(td::kClipboardLimit);
  copyElsewhere(small);
  ASSERT_TRUE(waitFor(1, 0));
  copyElsewhere(large);
  ASSERT_TRUE(waitFor(2, 0));
  copyElsewhere(atLimit);
  ASSERT_TRUE(waitFor(3, 0));
  copyElsewhere(sample(td::kClipboardLimit + 1));
  ASSERT_TRUE(waitFor(3, 1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], small);
  EXPECT_TRUE(texts[1] == large) << texts[1].size() << " bytes";
  EXPECT_TRUE(texts[2] == atLimit) << texts[2].size() << " bytes";
  EXPECT_EQ(tooLarge, std::vector<size_t>{td::kClipboardLimit + 1});
}

TEST_F(ClipboardTest, TextSetHereIsPastedElsewhere) {
  const std::string text = "na\u00efve caf\u00e9 \u20ac5 \U0001F600";
  clipboard->setText(text);
  std::string pasted;
  for (int i = 0; i < 100 && pasted != text; ++i) {
    pasted = paste();
    if (pasted != text) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pasted, text);
  EXPECT_EQ(paste("text/plain;charset=utf-8"), text);
  EXPECT_EQ(paste("STRING"), "na\xefve caf\xe9 ?5 ?");  // Latin-1, the rest as '?'
  const std::string targets = paste("TARGETS");
  for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"})
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;

  // Larger than one property: handed over in pieces.
  const std::string large = sample(td::kClipboardLimit);
  clipboard->setText(large);
  for (int i = 0; i < 100 && pasted != large; ++i) {
    pasted = paste();
    if (pasted != large) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(pasted == large) << pasted.size() << " bytes pasted";

  // Our own taking over is not reported as a copy; another program's copy is.
  copyElsewhere("from xclip");
  ASSERT_TRUE(waitFor(1, 0));
  std::lock_guard lock(mutex);
  EXPECT_EQ(texts, std::vector<std::string>{"from xclip"});
}

// A client that asks for a large text (so it is handed over in pieces) and then does not take
// it: the hand-over is dropped whichever way the client leaves, and later pastes still work.
TEST_F(ClipboardTest, AHandOverToAVanishedClientIsDropped) {
  clipboard.reset();
  clipboard = std::make_unique<td::platform::X11Clipboard>(td::kClipboardLimit, 500ms);
  ASSERT_EQ(clipboard->start(), "");
  const std::string large = sample(td::kClipboardLimit);
  clipboard->setText(large);

  // Opens a client, asks for the text, waits for the announcement of an incremental answer and
  // asks for the first piece.
  struct Requestor {
    Display* display = nullptr;
    Window window = 0;
  };
  auto request = [&]() -> Requestor {
    Requestor r{XOpenDisplay(nullptr)};
    if (!r.display) return r;
    r.window = XCreateSimpleWindow(r.display, DefaultRootWindow(r.display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clip = XInternAtom(r.display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(r.display, "UTF8_STRING", False);
    const Atom property = XInternAtom(r.display, "TD_TEST_PASTE", False);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      // Until the clipboard owns the selection the answer is "no text": ask again.
      XConvertSelection(r.display, clip, utf8, property, r.window, CurrentTime);
      XEvent event;
      do XNextEvent(r.display, &event);
      while (event.type != SelectionNotify);
      if (event.xselection.property == None) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(r.display, r.window, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                         &data);
      if (data) XFree(data);
      EXPECT_EQ(type, XInternAtom(r.display, "INCR", False)) << "not handed over in pieces";
      XDeleteProperty(r.display, r.window, property);  // asks for the first piece
      XSync(r.display, False);
      break;
    }
    return r;
  };
  auto pendingAfter = [&](std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (clipboard->transfersInProgress() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return clipboard->transfersInProgress();
  };

  struct Case {
    const char* name;
    std::function<void(Requestor&)> leave;
  } cases[] = {
      {"the client disconnects", [](Requestor& r) { XCloseDisplay(std::exchange(r.display, nullptr)); }},
      {"the client destroys its window",
       [](Requestor& r) {
         XDestroyWindow(r.display, r.window);
         XSync(r.display, False);
       }},
      {"the client stays but takes nothing", [](Requestor&) {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Requestor r = request();
    ASSERT_NE(r.display, nullptr);
    EXPECT_EQ(clipboard->transfersInProgress(), 1u);
    c.leave(r);
    // Going away is noticed at once; a client that only stalls is dropped after the stall limit.
    EXPECT_EQ(pendingAfter(5s), 0u);
    if (r.display) XCloseDisplay(r.display);
  }

  std::string pasted;
  for (int i = 0; i < 100 && pasted != large; ++i) {
    pasted = paste();
    if (pasted != large) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(pasted == large) << pasted.size() << " bytes pasted";
  EXPECT_EQ(pendingAfter(5s), 0u) << "a finished hand-over is gone too";
}

// Hundreds of clients asking for a large text and never taking a piece: every hand-over reads the
// same copy (one more for the Latin-1 form), not a copy of its own.
TEST_F(ClipboardTest, ClientsAskingAtOnceShareOneCopy) {
  const std::string large = sample(td::kClipboardLimit);
  clipboard->setText(large);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Atom clip = XInternAtom(display, "CLIPBOARD", False);
  const Atom property = XInternAtom(display, "TD_TEST_PASTE", False);
  const Atom targets[] = {XInternAtom(display, "UTF8_STRING", False), XInternAtom(display, "TEXT", False),
                          XInternAtom(display, "STRING", False)};
  // Until the clipboard owns the selection the answer is "no text".
  for (int i = 0; i < 250 && XGetSelectionOwner(display, clip) == None; ++i) std::this_thread::sleep_for(20ms);
  constexpr int kClients = 300;
  for (int i = 0; i < kClients; ++i) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(display, clip, targets[i % 3], property, window, CurrentTime);
  }
  XSync(display, False);
  int announced = 0;
  while (announced < kClients) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    ASSERT_NE(event.xselection.property, None);
    ++announced;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (clipboard->transfersInProgress() < size_t(kClients) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard->transfersInProgress(), size_t(kClients));
  // The text, and its Latin-1 form for the STRING requests (one byte per character).
  size_t characters = 0;
  for (unsigned char c : large) characters += (c & 0xc0) != 0x80;
  EXPECT_EQ(clipboard->bytesInTransfers(), large.size() + characters);

  XCloseDisplay(display);
  const auto gone = std::chrono::steady_clock::now() + 5s;
  while (clipboard->transfersInProgress() > 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard->transfersInProgress(), 0u);
  EXPECT_EQ(clipboard->bytesInTransfers(), 0u);
}

}  // namespace
