// The host supervisor with real child processes: a shell script stands in for tdhost.
#include "AgentLog.h"
#include "HostProcess.h"
#include "TDCore/UserDefaults.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::spinFor;
using testsupport::spinUntil;
namespace fs = std::filesystem;

namespace {

// Gives each test its own bundle folder, agent log and configuration folder. The log path and the
// environment belong to the whole process, so SetUp sets them again each time. No tdhost is
// written here: a test calls childScript() first, or leaves it out to make the launch fail.
class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("td-hostprocess");
    bundle_ = dir_ / "TarnDesktopAgent.app";
    log_ = dir_ / "state" / "TarnDesktopAgent.log";
    td::setAgentLogPath(log_);
    // Keeps a hostArgs default stored by the user who runs the tests from reaching the child.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    unsetenv("TD_HOST_ARGS");
  }
  void TearDown() override {
    unsetenv("TD_HOST_ARGS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Contents/MacOS/tdhost as a shell script with the given body.
  void childScript(const std::string& body) {
    // The owner's execute bit together with the #!/bin/sh line lets the script be started
    // directly, as the real binary would be.
    testsupport::writeFile(bundle_ / "Contents" / "MacOS" / "tdhost", "#!/bin/sh\n" + body + "\n",
                           fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  std::string log() { return readFile(log_); }
  // Counts occurrences in the log as it is now. With "started tdhost" this is the number of
  // launches so far.
  size_t count(const std::string& needle) {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  fs::path dir_, bundle_, log_;
};

TEST(HostProcessDelay, FollowsTheRestartTable) {
  // From the initial 2 s: short runs double the delay up to 60 s; a run over 60 s goes back to 2,
  // and a run of exactly 60 s counts as short.
  struct Step {
    double run, delay;
  } steps[] = {{10, 4}, {10, 8}, {10, 16}, {10, 32}, {10, 60}, {10, 60}, {61, 2},
               {0, 4},  {60, 8}, {60.5, 2}, {4.9, 4}};
  // Carried from row to row, so the order of the table matters: 2 doubles to 4, 8, 16 and 32, then
  // 64 is capped at 60. The 61 s run resets it to 2, from which the 0 s run gives 4 and the 60 s
  // run 8.
  double delay = 2.0;
  for (const auto& step : steps) {
    delay = td::HostProcess::nextDelay(delay, step.run);
    EXPECT_EQ(delay, step.delay) << "after a run of " << step.run << " s";
  }
}

// The environment variable wins whenever it is set, even when empty: "" with a stored "--port
// 7401" gives no arguments. Runs of spaces and spaces at either end produce no empty arguments.
TEST_F(HostProcessTest, ArgumentsComeFromTheEnvironmentOrTheUserDefault) {
  struct Case {
    const char* env;          // nullptr: unset
    const char* hostArgs;     // nullptr: not stored
    std::vector<std::string> expected;
  } cases[] = {
      {"--fps 30  --test-pattern", nullptr, {"--fps", "30", "--test-pattern"}},
      {"", "--port 7401", {}},
      {nullptr, nullptr, {}},
      {nullptr, " --port 7401 --no-auth ", {"--port", "7401", "--no-auth"}},
      {"--no-auth", "--port 7401", {"--no-auth"}},
  };
  for (const auto& c : cases) {
    // Drops the default stored by an earlier row. Without this the third row, which expects no
    // arguments, would still find "--port 7401" from the second.
    fs::remove_all(dir_ / "config");
    if (c.env) setenv("TD_HOST_ARGS", c.env, 1);
    else unsetenv("TD_HOST_ARGS");
    if (c.hostArgs) {
      ASSERT_TRUE(td::UserDefaults::setString("hostArgs", c.hostArgs));
    }
    EXPECT_EQ(td::HostProcess::arguments(), c.expected)
        << "TD_HOST_ARGS=" << (c.env ? c.env : "(unset)") << " hostArgs=" << (c.hostArgs ? c.hostArgs : "(none)");
  }
}

TEST_F(HostProcessTest, ChildGetsArgumentsEnvironmentAndTheLog) {
  // The child records what it got, writes to both streams and fails; it is restarted after 4 s.
  childScript("printf '%s|' \"$@\" >> \"" + (dir_ / "args").string() + "\"\n"
              "echo >> \"" + (dir_ / "args").string() + "\"\n"
              "echo \"$TD_EXIT_WITH_PARENT\" > \"" + (dir_ / "env").string() + "\"\n"
              "echo child says hello\necho child complains >&2\nexit 1");
  setenv("TD_HOST_ARGS", "--fps 30  --test-pattern", 1);
  // A wrong value on purpose: the child must see 1, so the supervisor has to replace an inherited
  // entry and not merely pass it on.
  setenv("TD_EXIT_WITH_PARENT", "0", 1);
  auto host = std::make_shared<td::HostProcess>(bundle_);
  int changes = 0;
  host->onChange = [&] { ++changes; };
  EXPECT_EQ(host->status(), "Starting\u2026");
  host->start();
  EXPECT_EQ(host->status(), "Sharing this computer");
  ASSERT_TRUE(host->pid());
  // The callback has already run inside start(), as nothing has spun the queue yet. The second
  // change comes with the exit report.
  EXPECT_EQ(changes, 1);

  ASSERT_TRUE(spinUntil([&] { return !host->pid(); }, 5s));
  EXPECT_EQ(host->status(), "Restarting (tdhost exited with 1)");
  EXPECT_EQ(changes, 2);
  // The script puts a bar after each argument, so a merged or empty one would show. The double
  // space in TD_HOST_ARGS left no trace.
  EXPECT_EQ(readFile(dir_ / "args"), "--fps|30|--test-pattern|\n");
  EXPECT_EQ(readFile(dir_ / "env"), "1\n");
  std::string text = log();
  EXPECT_NE(text.find("child says hello\n"), std::string::npos) << text;
  EXPECT_NE(text.find("child complains\n"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] agent: started tdhost \(pid \d+\)\n)")))
      << text;
  // The run lasted 0 s, so the initial delay of 2 s has already doubled to 4 before the first
  // restart.
  EXPECT_NE(text.find("] agent: tdhost exited with 1 after 0s; restarting in 4s\n"), std::string::npos) << text;

  // Restarted by itself after 4 s, then the delay doubles.
  spinFor(3s);
  // Three seconds is still inside the 4 s delay. The wait that follows allows another 3 s, enough
  // for the restart and the second exit.
  EXPECT_EQ(count("started tdhost"), 1u) << "restarted too early";
  ASSERT_TRUE(spinUntil([&] { return count("restarting in 8s") == 1; }, 3s)) << log();
  EXPECT_EQ(count("started tdhost"), 2u);
  EXPECT_EQ(readFile(dir_ / "args"), "--fps|30|--test-pattern|\n--fps|30|--test-pattern|\n");
  host->stop();
  unsetenv("TD_EXIT_WITH_PARENT");
}

TEST_F(HostProcessTest, StopEndsTheChildAndNothingRestarts) {
  // exec turns the shell into sleep, so the supervised pid is sleep itself. Without it a signal
  // could end the shell alone and leave sleep running.
  childScript("exec sleep 30");
  auto host = std::make_shared<td::HostProcess>(bundle_);
  host->start();
  ASSERT_TRUE(host->pid());
  pid_t pid = *host->pid();
  auto before = std::chrono::steady_clock::now();
  host->stop();
  // The child would sleep for 30 s, so a return within 5 s means that stop() ended it and did not
  // wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // stop() has waited for the end: the child is a zombie awaiting its exit report, or gone.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  // The status changes only when the exit report is handled, which needs the queue to run even
  // though the child has already ended.
  ASSERT_TRUE(spinUntil([&] { return host->status() == "Stopped"; }, 3s)) << host->status();
  EXPECT_FALSE(host->pid());
  // Longer than the 4 s first restart delay, so a restart scheduled by mistake would show up in
  // the counts below.
  spinFor(4500ms);
  EXPECT_EQ(host->status(), "Stopped");
  EXPECT_EQ(count("started tdhost"), 1u);
  EXPECT_EQ(count("exited"), 0u) << "a stopped child is not logged";
}

TEST_F(HostProcessTest, StopWhileARestartIsPendingCancelsIt) {
  childScript("exit 3");
  auto host = std::make_shared<td::HostProcess>(bundle_);
  host->start();
  ASSERT_TRUE(spinUntil([&] { return host->status() == "Restarting (tdhost exited with 3)"; }, 5s));
  // The child has already exited here, so there is no process to end, only the pending restart to
  // call off.
  host->stop();
  spinFor(4500ms);
  EXPECT_EQ(count("started tdhost"), 1u);
  EXPECT_FALSE(host->pid());
}

// A child ended by a signal is told apart from one that exited with that number.
TEST_F(HostProcessTest, ChildKilledBySignalSaysSo) {
  // $$ is the shell's own pid, so the supervised process itself dies by the signal. Had a command
  // inside the script been killed, the shell would normally exit with 137 (128 + 9) instead.
  childScript("kill -9 $$");
  auto host = std::make_shared<td::HostProcess>(bundle_);
  host->start();
  ASSERT_TRUE(spinUntil([&] { return !host->pid(); }, 5s));
  EXPECT_EQ(host->status(), "Restarting (tdhost stopped by signal 9)");
  EXPECT_NE(log().find("] agent: tdhost stopped by signal 9 after 0s; restarting in 4s\n"), std::string::npos) << log();
  host->stop();
}

TEST_F(HostProcessTest, LateExitReportLeavesTheNewerChildAlone) {
  childScript("exec sleep 30");
  auto host = std::make_shared<td::HostProcess>(bundle_);
  host->start();
  pid_t first = *host->pid();
  // Waits for the child to end, but its exit report stays undelivered because nothing spins the
  // queue before the next start().
  host->stop();
  host->start();  // before the first child's exit report had a chance to arrive
  ASSERT_TRUE(host->pid());
  pid_t second = *host->pid();
  EXPECT_NE(first, second);
  spinFor(1500ms);  // the first child's report is delivered now
  // The late report belongs to the first pid. Taken for the current child's, it would clear this
  // pid and change the status.
  EXPECT_EQ(host->pid(), std::optional<pid_t>(second));
  EXPECT_EQ(host->status(), "Sharing this computer");
  // Signal 0 delivers nothing; it only asks whether the pid exists.
  EXPECT_EQ(::kill(second, 0), 0) << "the newer child must still run";
  EXPECT_EQ(count("exited"), 0u) << log();
  host->stop();
  // The second child's own report must still count: ignoring the first one may not leave the
  // status stuck.
  ASSERT_TRUE(spinUntil([&] { return host->status() == "Stopped"; }, 3s));
}

TEST_F(HostProcessTest, LaunchFailureIsShownAndLoggedWithoutRetry) {
  auto host = std::make_shared<td::HostProcess>(bundle_);  // no tdhost in the bundle
  int changes = 0;
  host->onChange = [&] { ++changes; };
  host->start();
  EXPECT_EQ(host->status(), "Couldn't start: No such file or directory");
  // The one change is reported from within start(). It must still be the only one after 4.5 s,
  // longer than the first restart delay, because a failed launch is not tried again.
  EXPECT_EQ(changes, 1);
  EXPECT_NE(log().find("] agent: Couldn't start: No such file or directory\n"), std::string::npos) << log();
  spinFor(4500ms);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(count("Couldn't start"), 1u);
}

}  // namespace
