// The real TarnDesktopAgent.app under Xvfb with a tray host (trayer), HOME and the XDG folders in
// a temporary folder, and the real tdhost as its child. The whole binary runs in a private network
// namespace (re-executed through `unshare --net`), so the host's fixed port 7400 is free.
#include "Signing.h"
#include "TDCore/AppBundle.h"
#include "TDCore/UpdateFeed.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <regex>

using namespace std::chrono_literals;
using testsupport::readFile;
namespace fs = std::filesystem;

extern char** environ;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool alive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// Starts argv with extra environment entries; stdout and stderr go to logFile.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& logFile) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : env) {
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envStrings.push_back(e);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A viewer's signaling connection: a WebSocket to /ws on the host's loopback listener.
int openViewer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7400);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:7400\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host's own viewer count from its info API, or none when it does not answer.
std::optional<int> infoSessions() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7400);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string request = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:7400\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (ok) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  }
  ::close(fd);
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex(R"("sessions"\s*:\s*(\d+))"))) return std::nullopt;
  return std::stoi(m[1]);
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("td-agent-e2e");
    home_ = dir_ / "home";
    fs::create_directories(home_);
    built_ = fs::path(getenv("TD_BUILD_DIR")) / "TarnDesktopAgent.app";
    ASSERT_TRUE(fs::exists(built_ / "Contents" / "MacOS" / "tdhost")) << built_;

    // A display of our own, and a tray to hold the icon.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    fcntl(pipeFds[1], F_SETFD, 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                  {}, dir_ / "xvfb.log");
    ::close(pipeFds[1]);
    std::string number;
    char ch;
    while (::read(pipeFds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(pipeFds[0]);
    ASSERT_FALSE(number.empty()) << readFile(dir_ / "xvfb.log");
    display_ = ":" + number;
    trayer_ = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                     "--height", "28", "--transparent", "false", "--SetDockType", "true"},
                    {"DISPLAY=" + display_}, dir_ / "trayer.log");
    ASSERT_GT(trayer_, 0) << "trayer is needed (scripts/setup installs it)";
    std::this_thread::sleep_for(500ms);
  }

  void TearDown() override {
    stopProcess(agent_);
    // Anything still running from this test's folders (a relaunched agent and its host).
    for (int round = 0; round < 2; ++round)
      for (pid_t pid : processesUnder(dir_)) {
        ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        if (round == 0) waitFor([&] { return !alive(pid); }, 3s);
      }
    stopProcess(trayer_);
    stopProcess(xvfb_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> env(const std::string& hostArgs) {
    std::string updateBase = updateBase_.empty() ? "http://127.0.0.1:9/" : updateBase_;
    return {"HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_STATE_HOME=" + (home_ / ".local/state").string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
            "XDG_RUNTIME_DIR=" + dir_.string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "DISPLAY=" + display_,
            "TD_DEBUG=1",
            "TD_NO_MOVE=1",
            "TD_UPDATE_BASE=" + updateBase,
            "TD_HOST_ARGS=" + hostArgs,
            // Nothing on the PATH: no terminal for a text editor that handles the log, and no
            // xdg-open, so "Show Log" has to fall back to its own window.
            "PATH=" + (dir_ / "bin").string()};
  }

  fs::path install(const fs::path& folder) {
    fs::path app = folder / "TarnDesktopAgent.app";
    fs::create_directories(folder);
    fs::copy(built_, app, fs::copy_options::recursive);
    return app;
  }

  void launch(const fs::path& app, const std::string& hostArgs) {
    agent_ = spawn({(app / "Contents" / "MacOS" / "TarnDesktopAgent").string()}, env(hostArgs), dir_ / "agent.out");
    ASSERT_GT(agent_, 0);
  }

  std::string log() { return readFile(home_ / ".local/state/TarnDesktopAgent.log"); }
  bool logHas(const std::string& needle) { return log().find(needle) != std::string::npos; }

  // The host started last.
  std::optional<pid_t> hostPid() {
    std::string text = log();
    std::regex started(R"(started tdhost \(pid (\d+)\))");
    std::optional<pid_t> last;
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it)
      last = pid_t(std::stoi((*it)[1]));
    return last;
  }

  // Clicks the tray icon (top left, in trayer) so that the menu opens.
  void clickTray() {
    pid_t p = spawn({"xdotool", "mousemove", "14", "14", "click", "1"}, {"DISPLAY=" + display_}, dir_ / "xdotool.log");
    waitpid(p, nullptr, 0);
  }

  void screenshot(const fs::path& out, const std::string& filter = "null") {
    pid_t p = spawn({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "800x600", "-i", display_,
                     "-vf", filter, "-frames:v", "1", out.string()},
                    {}, dir_ / "ffmpeg.log");
    waitpid(p, nullptr, 0);
  }

  // The tray (top left), four times enlarged.
  void trayScreenshot(const fs::path& out) { screenshot(out, "crop=120:28:0:0,scale=480:112:flags=neighbor"); }

  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> argv{"xdotool", "key", "--delay", "150"};
    argv.insert(argv.end(), names.begin(), names.end());
    pid_t p = spawn(argv, {"DISPLAY=" + display_}, dir_ / "xdotool.log");
    waitpid(p, nullptr, 0);
  }

  bool windowNamed(const std::string& name) {
    pid_t p = spawn({"xdotool", "search", "--name", name}, {"DISPLAY=" + display_}, dir_ / "search.log");
    int status = -1;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The last menu the agent logged (TD_DEBUG), without the time stamp.
  std::string lastMenu() {
    std::string text = log();
    size_t at = text.rfind("agent: menu: ");
    if (at == std::string::npos) return "";
    std::string menu = text.substr(at);
    return menu.substr(0, menu.find('\n'));
  }
  size_t menusLogged() {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("agent: menu: "); at != std::string::npos; at = text.find("agent: menu: ", at + 1)) ++n;
    return n;
  }

  // Processes whose program lies under folder.
  static std::vector<pid_t> processesUnder(const fs::path& folder) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkError;
      std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
      if (!linkError && exe.rfind(folder.string() + "/", 0) == 0 && alive(std::stoi(name)))
        pids.push_back(std::stoi(name));
    }
    return pids;
  }

  fs::path dir_, home_, built_;
  std::string display_, updateBase_;
  pid_t xvfb_ = -1, trayer_ = -1, agent_ = -1;
};

TEST_F(AgentEndToEnd, InstalledAgentRunsTheHostShowsTheMenuAndQuitsOnSigterm) {
  fs::path app = install(home_ / "Applications");
  launch(app, "--test-pattern --no-auth --listen 127.0.0.1");

  // tdhost runs as the agent's child and writes into the agent's log.
  ASSERT_TRUE(waitFor([&] { return hostPid().has_value(); }, 10s)) << log() << readFile(dir_ / "agent.out");
  pid_t host = *hostPid();
  std::string parent = readFile("/proc/" + std::to_string(host) + "/stat");
  std::smatch ppid;
  ASSERT_TRUE(std::regex_search(parent, ppid, std::regex(R"(\) \S (\d+) )"))) << parent;
  EXPECT_EQ(ppid[1], std::to_string(agent_)) << "tdhost is the agent's child";
  EXPECT_TRUE(waitFor([&] { return std::regex_search(log(), std::regex(R"(\n\[\d\d:\d\d:\d\d\.\d{3}\] )")); }, 10s))
      << "tdhost's own lines land in the agent's log:\n" << log();
  std::string first = log().substr(0, log().find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[[-0-9: ]{19}\] agent: Tarn Desktop Agent 0\.6 \(6\) at )" +
                                                 app.string())))
      << first;

  // Installed in ~/Applications: the login item is now there.
  fs::path entry = home_ / ".config/autostart/com.tarn-desktop.agent.desktop";
  EXPECT_TRUE(logHas("] agent: registered as a login item\n")) << log();
  std::string desktopEntry = readFile(entry);
  EXPECT_NE(desktopEntry.find("Exec=\"" + (app / "Contents/MacOS/TarnDesktopAgent").string() + "\"\n"),
            std::string::npos)
      << desktopEntry;

  // With a viewer connected, the menu reads "1 viewer connected" when it opens.
  ASSERT_TRUE(waitFor([] { return infoSessions().has_value(); }, 10s)) << "the host does not answer /api/info";
  int viewer = openViewer();
  ASSERT_GE(viewer, 0) << "the host refused the viewer's WebSocket";
  ASSERT_TRUE(waitFor([] { return infoSessions() == 1; }, 5s)) << "the host does not count the viewer";
  clickTray();
  ASSERT_TRUE(waitFor([&] { return logHas("] agent: menu: [Tarn Desktop Agent 0.6] [Sharing this computer]"); }, 10s))
      << log();
  screenshot(fs::path(getenv("TD_BUILD_DIR")) / "agent-tray-menu.png");
  EXPECT_EQ(lastMenu(), "agent: menu: [Tarn Desktop Agent 0.6] [Sharing this computer] [1 viewer connected]"
                        " [-] [Check for Updates] [Show Log] [-] [Quit (stop sharing this computer)]");
  keys({"Escape"});

  // The icon shows that someone is watching, and goes back when the viewer leaves.
  fs::path shots = getenv("TD_BUILD_DIR");
  EXPECT_TRUE(waitFor([&] { return logHas("] agent: icon: viewing\n"); }, 10s)) << log();
  std::this_thread::sleep_for(300ms);
  trayScreenshot(shots / "agent-tray-icon-viewing.png");
  if (viewer >= 0) ::close(viewer);
  ASSERT_TRUE(waitFor([] { return infoSessions() == 0; }, 10s)) << "the host still counts the viewer";
  EXPECT_TRUE(waitFor([&] { return logHas("] agent: icon: idle\n"); }, 10s)) << log();
  std::this_thread::sleep_for(300ms);
  trayScreenshot(shots / "agent-tray-icon-idle.png");

  // "Show Log" with no application for the log and no xdg-open: the agent's own window shows it.
  clickTray();
  ASSERT_TRUE(waitFor([&] { return lastMenu().find("[No one connected]") != std::string::npos; }, 10s)) << log();
  keys({"Down", "Down", "Return"});
  EXPECT_TRUE(waitFor([&] { return logHas("] agent: no application opens the log; showing its last lines in a window\n"); },
                      10s))
      << log();
  EXPECT_TRUE(waitFor([&] { return windowNamed("Tarn Desktop Agent log"); }, 5s)) << "no log window";
  screenshot(shots / "agent-log-window.png");

  // A host killed by a signal: the menu says so instead of an exit status.
  size_t before = menusLogged();
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return logHas("] agent: tdhost stopped by signal 9 after "); }, 5s)) << log();
  clickTray();
  ASSERT_TRUE(waitFor([&] { return menusLogged() > before; }, 5s)) << log();
  EXPECT_NE(lastMenu().find("[Restarting (tdhost stopped by signal 9)]"), std::string::npos) << lastMenu();
  keys({"Escape"});
  ASSERT_TRUE(waitFor([&] { return hostPid() != host; }, 15s)) << "the host was not restarted:\n" << log();
  host = *hostPid();

  // SIGTERM: the agent stops the host, then ends with status 0.
  ASSERT_EQ(::kill(agent_, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, 10s));
  agent_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(waitFor([&] { return !alive(host); }, 5s)) << "tdhost outlived the agent";
}

TEST_F(AgentEndToEnd, CopyOutsideApplicationsRegistersNoLoginItem) {
  fs::path app = install(dir_ / "Downloads");
  launch(app, "--test-pattern --no-auth --listen 127.0.0.1");
  ASSERT_TRUE(waitFor([&] { return hostPid().has_value(); }, 10s)) << log() << readFile(dir_ / "agent.out");
  // The login item step comes before the host starts; give the agent a moment more anyway.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart")) << log();
  EXPECT_FALSE(logHas("login item")) << log();
  pid_t host = *hostPid();
  stopProcess(agent_);
  agent_ = -1;
  EXPECT_TRUE(waitFor([&] { return !alive(host); }, 5s));
}

// A copy that a system package installed leaves updates to the package manager: the menu says
// so, and the scheduled check does not look for (or install) anything.
TEST_F(AgentEndToEnd, PackageInstalledAgentLeavesUpdatesToThePackageManager) {
  fs::path app = install(dir_ / "opt" / "tarn-desktop");
  testsupport::writeFile(app / "Contents/Resources/installed-by-package", "apt\n");
  launch(app, "--test-pattern --no-auth --listen 127.0.0.1");
  ASSERT_TRUE(waitFor([&] { return hostPid().has_value(); }, 10s)) << log() << readFile(dir_ / "agent.out");
  ASSERT_TRUE(waitFor([] { return infoSessions().has_value(); }, 10s)) << "the host does not answer /api/info";
  clickTray();
  ASSERT_TRUE(waitFor([&] { return !lastMenu().empty(); }, 10s)) << log();
  EXPECT_NE(lastMenu().find("[-] [Updates come from the package manager] [Show Log]"), std::string::npos)
      << lastMenu();
  keys({"Escape"});
  EXPECT_TRUE(waitFor([&] {
    return logHas("] agent: not checking for updates: installed by the package manager, which keeps it up to date\n");
  }, 25s)) << log();
  EXPECT_FALSE(logHas("up to date (")) << "no feed was asked for:\n" << log();
}

TEST_F(AgentEndToEnd, UpdatesItselfWhileNoOneIsConnectedAndRelaunches) {
  // The installed copy and the next version are the real bundle with the test build of the agent,
  // which trusts the tests' update key. The next version says build 7 and carries a marker.
  fs::path testAgent = fs::path(getenv("TD_BIN_DIR")) / "TarnDesktopAgent_testkey";
  fs::path app = install(home_ / "Applications");
  fs::copy_file(testAgent, app / "Contents/MacOS/TarnDesktopAgent", fs::copy_options::overwrite_existing);
  fs::path next = install(dir_ / "staging");
  fs::copy_file(testAgent, next / "Contents/MacOS/TarnDesktopAgent", fs::copy_options::overwrite_existing);
  std::string plist = readFile(next / "Contents/Info.plist");
  plist = std::regex_replace(plist, std::regex(R"((<key>CFBundleVersion</key>\s*<string>)6(</string>))"), "$017$2");
  ASSERT_NE(plist.find("<string>7</string>"), std::string::npos) << plist;
  testsupport::writeFile(next / "Contents/Info.plist", plist);
  testsupport::writeFile(next / "Contents/Resources/next-marker", "7");
  pid_t zipper = spawn({"sh", "-c", "cd \"$0\" && zip -q -r -y ../agent.zip TarnDesktopAgent.app", (dir_ / "staging").string()},
                       {}, dir_ / "zip.log");
  int zipStatus = -1;
  waitpid(zipper, &zipStatus, 0);
  ASSERT_EQ(zipStatus, 0) << readFile(dir_ / "zip.log");
  std::string archive = readFile(dir_ / "agent.zip");

  TestHttpServer server;
  EVP_PKEY* key = testsigning::loadTestKey();
  ASSERT_NE(key, nullptr);
  td::UpdateFeed feed{"0.7", 7, server.base() + "agent.zip", testsigning::sha256(archive), int64_t(archive.size()),
                      testsigning::sign(key, archive), std::nullopt};
  EVP_PKEY_free(key);
  server.serve("/agent.json", feed.encode());
  server.serve("/agent.zip", archive);
  updateBase_ = server.base();

  launch(app, "--test-pattern --no-auth --listen 127.0.0.1");
  ASSERT_TRUE(waitFor([&] { return hostPid().has_value(); }, 10s)) << log();
  pid_t oldHost = *hostPid();

  // The first check comes 15 s after launch; no viewer is connected, so the install follows.
  ASSERT_TRUE(waitFor([&] { return logHas("] agent: installed 0.7; relaunching\n"); }, 45s)) << log();
  std::string text = log();
  EXPECT_LT(text.find("] agent: update 0.7 (7) available; downloading\n"), text.find("installed 0.7")) << text;
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return waitpid(agent_, &status, WNOHANG) == agent_; }, 10s)) << "the old agent quits";
  agent_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(alive(oldHost)) << "the old host was stopped before the swap";

  // The new version is in place, the old one is gone, and the new agent runs from the same place.
  EXPECT_EQ(td::AppBundle(app).infoString("CFBundleVersion"), "7");
  EXPECT_TRUE(fs::exists(app / "Contents/Resources/next-marker"));
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(home_ / "Applications")) left.push_back(item.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"TarnDesktopAgent.app"});
  EXPECT_TRUE(waitFor([&] { return logHas("] agent: Tarn Desktop Agent 0.6 (7) at " + app.string() + "\n"); }, 10s))
      << log();
  EXPECT_TRUE(waitFor([&] {
    std::string t = log();
    size_t relaunched = t.find("(7) at ");
    return relaunched != std::string::npos && t.find("started tdhost", relaunched) != std::string::npos;
  }, 10s)) << "the new agent starts its host:\n" << log();
}

}  // namespace

int main(int argc, char** argv) {
  // Port 7400 is fixed in the agent: give this test a network of its own, with only loopback.
  if (!getenv("TD_AGENT_E2E_NETNS")) {
    setenv("TD_AGENT_E2E_NETNS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--"),
                               const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("unshare");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
