// The app mover's decisions and steps, with a recording stand-in for the desktop's dialogs and
// process list, and the real freedesktop trash of the Linux desktop services.
#include "Desktop.h"
#include "TDCore/AppBundle.h"
#include "TDCore/AppMover.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::infoPlist;
using testsupport::readFile;
using testsupport::writeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Answers dialogs with a fixed button and records every request.
struct RecordingDesktop : td::Desktop {
  // Index of the button that alert() reports as pressed. The default 0 is the first one, "Move to
  // Applications", so a test that leaves it alone accepts the move; 1 is "Not Now".
  int answer = 0;
  // The button titles follow the informative text, each after another bar, so comparing one string
  // checks the whole dialog.
  std::vector<std::string> alerts;  // message + "|" + informative
  // Handed out for whatever bundle identifier is asked. terminate() only records the pid and does
  // not take it out of this list.
  std::vector<int> running;
  std::vector<int> terminated;
  std::vector<fs::path> trashed, opened;
  bool trashFails = false;

  int alert(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons) override {
    std::string record = message + "|" + informative;
    for (const auto& b : buttons) record += "|" + b;
    alerts.push_back(record);
    return answer;
  }
  // The failure is thrown before anything is touched, so the item stays where it was. Otherwise
  // the item moves two levels up, from home/Applications/TarnDesktopAgent.app to
  // home/trashed-copy, and is recorded only once the rename has worked.
  void trash(const fs::path& item) override {
    if (trashFails) throw std::runtime_error("Unable to find or create trash directory");
    fs::rename(item, item.parent_path().parent_path() / "trashed-copy");
    trashed.push_back(item);
  }
  std::vector<int> runningApplications(const std::string&) override { return running; }
  void terminate(int pid) override { terminated.push_back(pid); }
  void openApplication(const fs::path& bundle, std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(bundle);
    done(std::nullopt);
  }
  bool open(const std::string&) override { return true; }
  void openFile(const fs::path&, std::function<void(bool)> done) override { done(true); }
  bool showText(const std::string&, const std::string&) override { return true; }
};

class AppMoverTest : public ::testing::Test {
 protected:
  // HOME points into the temporary folder so that the Applications folder the mover fills is the
  // test's own. TD_NO_MOVE is cleared because a value inherited from the caller's shell would
  // suppress the offer. The executable's content "new" tells this copy from an older one.
  void SetUp() override {
    dir_ = testsupport::makeTempDir("td-appmover");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("TD_NO_MOVE");
    downloaded_ = dir_ / "home" / "Downloads" / "TarnDesktopAgent.app";
    writeFile(downloaded_ / "Contents" / "Info.plist", infoPlist("com.tarn-desktop.agent", "6"));
    writeFile(downloaded_ / "Contents" / "MacOS" / "TarnDesktopAgent", "new", fs::perms::owner_all);
  }
  void TearDown() override {
    unsetenv("TD_NO_MOVE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Where the mover is expected to put the copy. SetUp leaves it absent; a test that needs an
  // older copy there writes one first.
  fs::path installed() { return dir_ / "home" / "Applications" / "TarnDesktopAgent.app"; }

  fs::path dir_, downloaded_;
};

// Only the downloaded bundle and the packaged one have files on disk. The other rows hand over
// bare paths, so their outcome has to follow from the path and the environment.
TEST_F(AppMoverTest, StaysQuietWhereAMoveMakesNoSense) {
  fs::path home = dir_ / "home";
  struct Case {
    fs::path bundle;
    bool noMoveSet;
    bool offers;
  } cases[] = {
      {home / "Downloads" / "TarnDesktopAgent.app", false, true},
      {home / "Applications" / "TarnDesktopAgent.app", false, false},
      {home / "src" / "build" / "TarnDesktopAgent.app", false, false},
      {home / "src" / ".build" / "debug" / "TarnDesktopAgent.app", false, false},
      {home / "Downloads" / "TarnDesktopAgent", false, false},
      {home / "Downloads" / "TarnDesktopAgent.app", true, false},
      {dir_ / "opt" / "tarn-desktop" / "TarnDesktopAgent.app", false, false},  // installed by a package
  };
  writeFile(dir_ / "opt" / "tarn-desktop" / "TarnDesktopAgent.app" / "Contents" / "Resources" / "installed-by-package",
            "apt\n");
  // Each row sets or clears TD_NO_MOVE for itself. Left over from the row before, it would keep
  // the packaged row quiet for the wrong reason.
  for (const auto& c : cases) {
    if (c.noMoveSet) setenv("TD_NO_MOVE", "", 1);  // present, even empty
    else unsetenv("TD_NO_MOVE");
    // A fresh recorder for each row, so the number of alerts is that row's alone.
    RecordingDesktop desktop;
    // Declining keeps the row that does offer from going on to install a copy.
    desktop.answer = 1;  // "Not Now"
    td::AppMover::offerMove(desktop, c.bundle, [] {});
    EXPECT_EQ(desktop.alerts.size(), c.offers ? 1u : 0u) << c.bundle << (c.noMoveSet ? " with TD_NO_MOVE" : "");
  }
  // Each ".app" in the name is dropped, not just the extension at the end: "Tarn.app Desktop.app"
  // reads "Tarn Desktop".
  EXPECT_EQ(td::AppMover::offerMessage("Tarn.app Desktop.app"), "Move Tarn Desktop to your Applications folder?");
}

TEST_F(AppMoverTest, NotNowChangesNothing) {
  RecordingDesktop desktop;
  desktop.answer = 1;
  bool followed = false;
  td::AppMover::offerMove(desktop, downloaded_, [&] { followed = true; });
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0],
            "Move TarnDesktopAgent to your Applications folder?|It needs to be in Applications to keep itself up to "
            "date.|Move to Applications|Not Now");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(desktop.opened.empty());
  // The follow-up would come through the main queue, so the queue has to run for a while before
  // its absence means anything.
  testsupport::spinFor(100ms);
  EXPECT_FALSE(followed);
}

TEST_F(AppMoverTest, MoveReplacesAnOlderCopyAndStartsTheNewOne) {
  // The older copy is only an Info.plist with build 5. It has no executable, so the "new" read
  // back below can only come from the download.
  writeFile(installed() / "Contents" / "Info.plist", infoPlist("com.tarn-desktop.agent", "5"));
  RecordingDesktop desktop;
  desktop.running = {4242};
  bool followed = false;
  td::AppMover::offerMove(desktop, downloaded_, [&] { followed = true; });
  EXPECT_EQ(desktop.terminated, std::vector<int>{4242}) << "the running older copy is asked to quit";
  EXPECT_EQ(desktop.trashed, std::vector<fs::path>{installed()}) << "the older copy goes to the trash";
  EXPECT_EQ(readFile(installed() / "Contents" / "MacOS" / "TarnDesktopAgent"), "new");
  EXPECT_TRUE(fs::exists(downloaded_)) << "a copy, not a move";
  EXPECT_EQ(desktop.opened, std::vector<fs::path>{installed()});
  EXPECT_FALSE(followed) << "the follow-up runs on the main queue";
  ASSERT_TRUE(testsupport::spinUntil([&] { return followed; }, 2s));
}

TEST_F(AppMoverTest, FailureExplainsAndKeepsRunningFromWhereItIs) {
  writeFile(installed() / "Contents" / "Info.plist", infoPlist("com.tarn-desktop.agent", "5"));
  RecordingDesktop desktop;
  desktop.trashFails = true;
  // The answer is still 0, so the move is accepted and then fails at the trash step. That makes
  // two alerts: the offer, then the explanation.
  td::AppMover::offerMove(desktop, downloaded_, [] {});
  ASSERT_EQ(desktop.alerts.size(), 2u);
  EXPECT_EQ(desktop.alerts[1],
            "Couldn't move to Applications|Unable to find or create trash directory\n\nDrag it into Applications in "
            "your file manager instead.");
  EXPECT_TRUE(desktop.opened.empty());
  // Build 5 and not the download's 6 shows that nothing was copied over the older bundle once the
  // trash had refused it.
  EXPECT_EQ(td::AppBundle(installed()).infoString("CFBundleVersion"), "5") << "the old copy is untouched";
}

TEST_F(AppMoverTest, LinuxTrashKeepsTheItem) {
  // The real desktop service: the item lands in the freedesktop trash of this (temporary) home.
  setenv("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").c_str(), 1);
  // Created after HOME and XDG_DATA_HOME point into the temporary folder, so that the item cannot
  // end up in the real trash of whoever runs the tests.
  auto desktop = td::makeDesktop();
  writeFile(installed() / "Contents" / "Info.plist", "x");
  desktop->trash(installed());
  EXPECT_FALSE(fs::exists(installed()));
  bool found = false;
  // Searches the whole temporary folder instead of one exact trash path. The downloaded copy has
  // the same file name, so the path must contain "Trash" as well.
  for (const auto& item : fs::recursive_directory_iterator(dir_))
    found |= item.path().filename() == "TarnDesktopAgent.app" && item.path().string().find("Trash") != std::string::npos;
  EXPECT_TRUE(found) << "not in any Trash folder under the test's home";
}

}  // namespace
