// Runs the real tdhost binary: exit statuses and terminal output of the command line, development
// mode start-up, the interrupt and terminate signals and the parent watch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>

#include "ChildProcess.h"
#include "Options.h"

using namespace std::chrono_literals;
using tdtest::ChildProcess;

namespace {

std::string tdhost() {
  // CTest sets TDHOST; when run by hand, the binary sits beside this test in build/bin.
  const char* p = std::getenv("TDHOST");
  if (p && *p) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tdhost").string();
}

// A TCP port that is free on 127.0.0.1 right now.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::vector<std::string> devArgs(int port) {
  // The test pattern: these tests need no X display.
  return {tdhost(), "--test-pattern", "--no-auth", "--listen", "127.0.0.1", "--port", std::to_string(port)};
}

const std::regex kLogLine(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] .*)");

}  // namespace

TEST(HostProcess, CommandLineOutcomes) {
  const std::string usage(td::usage);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"help", {"--help"}, 0, usage + "\n", ""},
      {"-h then unknown", {"-h", "--nope"}, 0, usage + "\n", ""},
      {"unknown", {"--nope"}, 2, "", "tdhost: unknown option --nope\n\n" + usage + "\n"},
      {"unknown then help", {"--nope", "--help"}, 2, "", "tdhost: unknown option --nope\n\n" + usage + "\n"},
      {"needs a value", {"--fps"}, 2, "", "tdhost: --fps needs a value\n"},
      {"bad port", {"--port", "65536"}, 2, "", "tdhost: bad --port\n"},
      {"version", {"--version"}, 0, "tdhost 0.6 (build 6)\n", ""},
      // Unreadable and absurd numbers stop start-up with the option's name, in either form.
      {"bitrate huge", {"--bitrate", "9223372036855"}, 2, "", "tdhost: bad --bitrate: 9223372036855 is outside 1 to 10000\n"},
      {"bitrate unreadable", {"--bitrate", "abc"}, 2, "", "tdhost: bad --bitrate: \"abc\" is not a whole number\n"},
      {"fps unreadable, joined", {"--fps=abc"}, 2, "", "tdhost: bad --fps: \"abc\" is not a whole number\n"},
      {"max-width negative", {"--max-width", "-5"}, 2, "", "tdhost: bad --max-width: -5 is outside 64 to 16384\n"},
      {"display unreadable", {"--display", "abc"}, 2, "", "tdhost: bad --display: \"abc\" is not a whole number\n"},
      {"port joined, out of range", {"--port=65536"}, 2, "", "tdhost: bad --port\n"},
      {"no-auth without listen", {"--no-auth"}, 2, "",
       "tdhost: --no-auth is only allowed together with --listen 127.0.0.1\n"},
      {"no-auth with localhost", {"--no-auth", "--listen", "localhost"}, 2, "",
       "tdhost: --no-auth is only allowed together with --listen 127.0.0.1\n"},
      {"no-auth with another address", {"--no-auth", "--listen", "10.0.0.5"}, 2, "",
       "tdhost: --no-auth is only allowed together with --listen 127.0.0.1\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{tdhost()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

// Development mode on both loopback addresses: the mode line, the ready line, and SIGINT or
// SIGTERM ending the process with "bye" and status 0.
TEST(HostProcess, DevelopmentModeRunsUntilInterrupted) {
  struct Case {
    std::string ip;
    int signal;
  } cases[] = {{"127.0.0.1", SIGINT}, {"::1", SIGINT}, {"127.0.0.1", SIGTERM}};
  for (const auto& [ip, signal] : cases) {
    SCOPED_TRACE(ip + " " + strsignal(signal));
    int port = freePort();
    ChildProcess p({tdhost(), "--test-pattern", "--no-auth", "--listen", ip, "--port", std::to_string(port)},
                   {.env = {{"TD_EXIT_WITH_PARENT", std::nullopt}}});
    ASSERT_TRUE(p.waitForStderr(" is accepting Tarn Desktop connections on ")) << p.err();
    EXPECT_NE(p.err().find("] DEV MODE: no access check, loopback only\n"), std::string::npos) << p.err();
    std::string ready = " is accepting Tarn Desktop connections on " + ip + ":" + std::to_string(port) + "\n";
    EXPECT_NE(p.err().find(ready), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("debug web client"), std::string::npos);
    kill(p.pid(), signal);
    EXPECT_EQ(p.wait(), 0);
    std::string err = p.err();
    EXPECT_TRUE(err.ends_with("] bye\n")) << err;
    // Every line is a log line "[HH:mm:ss.SSS] message".
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    EXPECT_EQ(p.out(), "");
  }
}

// --port 0 lets the system choose: the ready line names the port actually bound, and it answers.
TEST(HostProcess, PortZeroReportsThePortBound) {
  ChildProcess p({tdhost(), "--test-pattern", "--no-auth", "--listen=127.0.0.1", "--port=0"},
                 {.env = {{"TD_EXIT_WITH_PARENT", std::nullopt}}});
  ASSERT_TRUE(p.waitForStderr(" is accepting Tarn Desktop connections on 127.0.0.1:")) << p.err();
  ASSERT_TRUE(p.waitForStderr("\n")) << p.err();
  std::smatch m;
  std::string err = p.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(connections on 127\.0\.0\.1:(\d+)\n)"))) << err;
  int port = std::stoi(m[1]);
  EXPECT_GT(port, 0);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing listens on the reported port";
  close(s);
  kill(p.pid(), SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(HostProcess, WebClientFromTheResourceBundle) {
  int port = freePort();
  auto argv = devArgs(port);
  argv.push_back("--web-client");
  ChildProcess p(argv);
  ASSERT_TRUE(p.waitForStderr("debug web client: ")) << p.err();
  // Development mode is not tailnet mode: no localhost hint.
  EXPECT_TRUE(p.waitForStderr("] debug web client: http://127.0.0.1:" + std::to_string(port) + "\n")) << p.err();
  kill(p.pid(), SIGINT);
  EXPECT_EQ(p.wait(), 0);

  // A copy of the program without the bundle beside it.
  auto dir = std::filesystem::temp_directory_path() / ("tdhost-nobundle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(tdhost(), dir / "tdhost", std::filesystem::copy_options::overwrite_existing);
  argv[0] = (dir / "tdhost").string();
  ChildProcess lone(argv);
  EXPECT_EQ(lone.wait(), 2);
  EXPECT_TRUE(lone.err().ends_with("\ntdhost: bundled web client is missing\n")) << lone.err();
  std::filesystem::remove_all(dir);
}

// The host is started by an intermediate shell, which is then killed: the host notices its parent's
// exit, logs it and exits 0. This process becomes a child subreaper so that the orphaned host is
// re-parented here and its exit status can be collected.
TEST(HostProcess, ExitsWhenItsParentExits) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (std::string value : {"1", ""}) {  // only the variable's presence counts
    SCOPED_TRACE("TD_EXIT_WITH_PARENT=" + value);
    int port = freePort();
    std::string cmd = "\"$TDHOST_UNDER_TEST\" --test-pattern --no-auth --listen 127.0.0.1 --port " + std::to_string(port) +
                      " & echo $!; wait";
    ChildProcess shell({"/bin/sh", "-c", cmd},
                       {.env = {{"TD_EXIT_WITH_PARENT", value}, {"TDHOST_UNDER_TEST", tdhost()}}});
    ASSERT_TRUE(shell.waitForStderr("is accepting Tarn Desktop connections")) << shell.err();
    pid_t host = std::stoi(shell.out());
    ASSERT_GT(host, 0);
    kill(shell.pid(), SIGKILL);
    EXPECT_EQ(shell.wait(), -SIGKILL);
    // The host's own exit: reaped here as the subreaper.
    int st = 0;
    pid_t r = 0;
    for (int i = 0; i < 1000 && (r = waitpid(host, &st, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (r != host) kill(host, SIGKILL), waitpid(host, &st, 0);
    ASSERT_EQ(r, host) << "tdhost did not exit after its parent";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(shell.err().ends_with("] agent exited; stopping\n")) << shell.err();
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Without the variable the host outlives its parent.
TEST(HostProcess, NoParentWatchWithoutTheVariable) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int port = freePort();
  ChildProcess shell({"/bin/sh", "-c", "\"$TDHOST_UNDER_TEST\" --test-pattern --no-auth --listen 127.0.0.1 --port " +
                                           std::to_string(port) + " & echo $!; wait"},
                     {.env = {{"TD_EXIT_WITH_PARENT", std::nullopt}, {"TDHOST_UNDER_TEST", tdhost()}}});
  ASSERT_TRUE(shell.waitForStderr("is accepting Tarn Desktop connections")) << shell.err();
  pid_t host = std::stoi(shell.out());
  kill(shell.pid(), SIGKILL);
  shell.wait();
  std::this_thread::sleep_for(500ms);
  int st = 0;
  EXPECT_EQ(waitpid(host, &st, WNOHANG), 0) << "tdhost exited with its parent";
  kill(host, SIGINT);
  EXPECT_EQ(waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A host whose parent is already init when the watch is set up exits at once, silently, with 0.
// In a private PID namespace the shell is process 1, so the host starts out with parent id 1.
TEST(HostProcess, AlreadyOrphanedExitsSilently) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  int port = freePort();
  ChildProcess p({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                  "\"$TDHOST_UNDER_TEST\" --test-pattern --no-auth --listen 127.0.0.1 --port " + std::to_string(port) +
                      "; echo status=$?"},
                 {.env = {{"TD_EXIT_WITH_PARENT", "1"}, {"TDHOST_UNDER_TEST", tdhost()}}});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "status=0\n");
  EXPECT_NE(p.err().find("DEV MODE"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("agent exited"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("ready:"), std::string::npos) << p.err();
}

// A host with no X display to capture says so once at start, in this computer's terms, and ends
// with status 1 instead of announcing itself ready.
TEST(HostProcess, NoDisplayToCaptureEndsTheStart) {
  const std::string advice = "; set DISPLAY to a running X server (for example DISPLAY=:0), or use --test-pattern\n";
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string err;
  } cases[] = {
      {"DISPLAY unset", std::nullopt, "tdhost: no X display (DISPLAY is not set)" + advice},
      {"DISPLAY empty", "", "tdhost: no X display (DISPLAY is not set)" + advice},
      {"no such server", ":9999", "tdhost: cannot open X display \":9999\"" + advice},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p({tdhost(), "--no-auth", "--listen", "127.0.0.1", "--port", std::to_string(freePort())},
                   {.env = {{"DISPLAY", c.display}}});
    EXPECT_EQ(p.wait(), 1);
    std::string err = p.err();
    EXPECT_TRUE(err.ends_with("] DEV MODE: no access check, loopback only\n" + c.err)) << err;
    EXPECT_EQ(err.find("ready:"), std::string::npos) << err;
    EXPECT_EQ(err.find("System Settings"), std::string::npos) << err;
    EXPECT_EQ(p.out(), "");
  }
}
