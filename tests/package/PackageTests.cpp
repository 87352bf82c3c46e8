// scripts/package on the built bundle: the Debian package's files (unpacked with dpkg-deb -x into
// a temporary root), the installed tdhost running from there, and the zip and the signed feed
// made with the tests' key going through the real updater's check, download and install.
#include "ChildProcess.h"
#include "TDCore/AppBundle.h"
#include "TDCore/Updater.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using testsupport::readFile;
using tdtest::ChildProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// TD_SOURCE_DIR must be set by whatever runs the tests: getenv gives null for an unset name, and
// no path can be built from that.
fs::path source() { return getenv("TD_SOURCE_DIR"); }

// Runs a command to its end; gives its exit status and puts its output in out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, std::chrono::seconds limit = 120s,
        ChildProcess::Options options = {}) {
  // The options are moved into the child, so nothing below may read them again.
  ChildProcess p(argv, std::move(options));
  auto status = p.wait(limit);
  // Read after the wait, so the text covers the run up to its end or the limit. All of stdout
  // comes first, then all of stderr, whatever order the lines were written in.
  if (out) *out = p.out() + p.err();
  // A run without an exit status gives -1, which can't pass for the 0 the callers expect.
  return status.value_or(-1);
}

// Both tests work on one run of the script. They stay apart by writing under different directories
// of dir_: the first unpacks into root, the second into home/Applications.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::makeTempDir("td-package");
    std::string text;
    // The address of the running test server is passed as the URL base, so the feed made here
    // leads the updater back to this process. The server must therefore exist before the script
    // runs.
    int status = run({"/bin/bash", (source() / "scripts/package").string(), "--no-build", "--build-dir",
                      getenv("TD_BUILD_DIR"), "--out", (dir_ / "out").string(), "--key",
                      (source() / "tests/agent/keys/test-update-signing.pem").string(), "--url-base",
                      server_->base()},
                     &text);
    // Stored before the assertion, so the tests can print the script's output when the .deb or the
    // .zip turns out to be missing.
    log_ = text;
    ASSERT_EQ(status, 0) << text;
    // The directory order is unspecified, so the files are told apart by extension alone. A file
    // that was not made leaves its path empty, which each test asserts against first.
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
      if (e.path().extension() == ".deb") deb_ = e.path();
      if (e.path().extension() == ".zip") zip_ = e.path();
    }
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal doesn't throw out of the suite's teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Static because googletest makes a new fixture object for each test, while these results must
  // last for the whole suite.
  static inline fs::path dir_, deb_, zip_;
  static inline std::string log_;
  static inline std::unique_ptr<TestHttpServer> server_ = std::make_unique<TestHttpServer>();
};

TEST_F(PackageTest, DebianPackageInstallsTheBundleEntriesAndUnits) {
  ASSERT_FALSE(deb_.empty()) << log_;
  // regex_match needs the whole name to fit: tarn-desktop_0.6-6_amd64.deb does, a name with
  // anything before or after does not.
  EXPECT_TRUE(std::regex_match(deb_.filename().string(), std::regex(R"(tarn-desktop_0\.6-6_[a-z0-9]+\.deb)")))
      << deb_;
  std::string control;
  // Asked for several fields, dpkg-deb prints "Name: value" lines, which the searches below rely
  // on. For a single field it would print the bare value.
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-f", deb_.string(), "Package", "Version", "Depends"}, &control), 0) << control;
  EXPECT_NE(control.find("Package: tarn-desktop\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Version: 0.6-6\n"), std::string::npos) << control;
  for (const char* dep : {"libgstreamer1.0-0", "libgtk-3-0", "libx11-6", "gstreamer1.0-nice"})
    EXPECT_NE(control.find(dep), std::string::npos) << dep << " missing from\n" << control;

  fs::path root = dir_ / "root";
  std::string out;
  // The -x option extracts the files without registering the package or running its maintainer
  // scripts, so the test needs no root rights.
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "-x", deb_.string(), root.string()}, &out), 0) << out;
  fs::path app = root / "opt/tarn-desktop/TarnDesktopAgent.app";
  for (const char* file : {"Contents/MacOS/tdhost", "Contents/MacOS/TarnDesktopAgent", "Contents/Info.plist",
                           "Contents/Resources/tarn-desktop_tdhost.bundle/client/index.html",
                           "Contents/Resources/icons/tarn-desktop-symbolic.svg",
                           "Contents/Resources/icons/tarn-desktop-viewing-symbolic.svg",
                           "Contents/Resources/installed-by-package"})
    EXPECT_TRUE(fs::exists(app / file)) << file;
  // The counterpart is in the zip test, where the same question must be answered with false.
  EXPECT_TRUE(td::AppBundle(app).installedByPackage());

  // On the PATH through relative links, so they resolve inside any root.
  for (const char* link : {"usr/bin/tdhost", "usr/bin/tarn-desktop-agent"}) {
    // is_symlink looks at the link itself while exists follows it, so a dangling link passes this
    // check and fails the next one.
    EXPECT_TRUE(fs::is_symlink(root / link)) << link;
    EXPECT_TRUE(fs::exists(root / link)) << link << " points nowhere";
  }
  std::string desktop = readFile(root / "usr/share/applications/tarn-desktop-agent.desktop");
  // The newlines on both sides pin a complete line: an Exec with extra arguments would not match.
  EXPECT_NE(desktop.find("\nExec=/usr/bin/tarn-desktop-agent\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=tarn-desktop\n"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/scalable/apps/tarn-desktop.svg"));
  std::string autostart = readFile(root / "etc/xdg/autostart/tarn-desktop-agent.desktop");
  EXPECT_NE(autostart.find("\nExec=/usr/bin/tarn-desktop-agent\n"), std::string::npos) << autostart;
  std::string unit = readFile(root / "usr/lib/systemd/user/tdhost.service");
  // systemd splits an unbraced $TDHOST_ARGS at whitespace into separate arguments, and into none
  // when it is empty. Written as ${TDHOST_ARGS} it would be a single argument.
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/tdhost $TDHOST_ARGS\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;

  // The installed tdhost runs, and finds its browser client in the installed bundle.
  std::string help;
  EXPECT_EQ(run({(root / "usr/bin/tdhost").string(), "--help"}, &help, 10s), 0) << help;
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(help.rfind("tdhost: Tarn Desktop host agent\n", 0), 0u) << help;
  std::string version;
  EXPECT_EQ(run({(root / "usr/bin/tdhost").string(), "--version"}, &version, 10s), 0);
  EXPECT_EQ(version, "tdhost 0.6 (build 6)\n");
  // Port 0 lets the kernel choose a free port, so the line awaited below is matched up to the
  // colon before the port number.
  ChildProcess host({(root / "usr/bin/tdhost").string(), "--no-auth", "--listen", "127.0.0.1", "--port", "0",
                     "--test-pattern", "--web-client"},
                    {.env = {{"TD_EXIT_WITH_PARENT", std::nullopt}}});
  EXPECT_TRUE(host.waitForStderr("debug web client: http://127.0.0.1:")) << host.err();
  // Sent after the address line has appeared, so the signal meets a host that is already serving.
  // Status 0 then means that it handled SIGINT and left by itself.
  kill(host.pid(), SIGINT);
  EXPECT_EQ(host.wait(), 0) << host.err();
}

// The zip unpacked as a ~/Applications copy of an older build, then updated through the feed that
// the script signed: the updater checks, downloads, verifies and installs it.
TEST_F(PackageTest, SignedArchiveAndFeedAreAcceptedByTheUpdater) {
  ASSERT_FALSE(zip_.empty()) << log_;
  ASSERT_TRUE(fs::exists(dir_ / "out/agent.json")) << log_;
  fs::path apps = dir_ / "home/Applications";
  fs::create_directories(apps);
  std::string out;
  ASSERT_EQ(run({"/usr/bin/unzip", "-q", zip_.string(), "-d", apps.string()}, &out), 0) << out;
  fs::path app = apps / "TarnDesktopAgent.app";
  ASSERT_TRUE(fs::exists(app / "Contents/MacOS/tdhost"));
  EXPECT_FALSE(td::AppBundle(app).installedByPackage()) << "the zip updates itself";
  std::string plist = readFile(app / "Contents/Info.plist");
  // The replacement reads as group 01, a literal 5, then group 2. Written "$15$2", the digits
  // would be taken as group 15 and the build number would be lost. The result is build 5, one
  // below the archive's 6.
  plist = std::regex_replace(plist, std::regex(R"((<key>CFBundleVersion</key>\s*<string>)6(</string>))"), "$015$2");
  // Written before the Updater is made, which reports build 5 below.
  testsupport::writeFile(app / "Contents/Info.plist", plist);

  server_->serve("/agent.json", readFile(dir_ / "out/agent.json"));
  server_->serve("/" + zip_.filename().string(), readFile(zip_));
  setenv("TD_UPDATE_BASE", server_->base().c_str(), 1);
  setenv("TMPDIR", dir_.c_str(), 1);
  td::Updater::publicKey = testsupport::readFile(source() / "tests/agent/keys/test-update-signing.pub");
  // Trailing whitespace, such as the key file's final newline, is not part of the key. The cast
  // keeps isspace defined for bytes above 127, and the empty check guards back().
  while (!td::Updater::publicKey.empty() && isspace(uint8_t(td::Updater::publicKey.back())))
    td::Updater::publicKey.pop_back();

  td::Updater updater("agent", td::AppBundle(app));
  EXPECT_EQ(updater.currentBuild, 5);
  auto feed = updater.check();
  ASSERT_TRUE(feed) << "the feed offers build 6 to build 5";
  EXPECT_EQ(feed->build, 6);
  EXPECT_EQ(feed->version, "0.6");
  fs::path fresh = updater.download(*feed);
  updater.install(fresh);
  // The same path went from 5 back to 6, so the install replaced the edited bundle where it stood.
  EXPECT_EQ(td::AppBundle(app).infoString("CFBundleVersion"), "6");
  EXPECT_TRUE(fs::exists(app / "Contents/MacOS/TarnDesktopAgent"));

  // A feed whose archive was changed after signing is refused.
  std::string tampered = readFile(zip_);
  // Flipping one bit keeps the size unchanged, so a comparison of lengths could not notice it.
  tampered[tampered.size() / 2] ^= 1;
  server_->serve("/" + zip_.filename().string(), tampered);
  std::string refusal;
  try {
    // The feed object is still the one checked above, with the hash of the untouched archive. If
    // nothing is thrown, refusal stays empty and the comparison below fails.
    updater.download(*feed);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "update rejected: SHA-256 mismatch");
  // The environment belongs to the whole process, so both variables are taken out again for what
  // runs later.
  unsetenv("TD_UPDATE_BASE");
  unsetenv("TMPDIR");
}

}  // namespace
