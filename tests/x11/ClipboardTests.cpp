// The X11 clipboard against a private Xvfb server, with xclip as the other program: text copied
// there is reported, text set here is what xclip pastes, small and large (incremental), and text
// over the limit is reported by its size only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TDCore/Messages.h"
#include "XvfbServer.h"
#include "platform/linux/X11Clipboard.h"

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
    clipboard->onText = [this](std::string text) {
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      changed.notify_all();
    };
    clipboard->onTooLarge = [this](size_t bytes) {
      std::lock_guard lock(mutex);
      tooLarge.push_back(bytes);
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

}  // namespace
