// The Tailscale client against the fake tool: lookup, running, and the readers of its output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "FakeTailscale.h"
#include "TDCore/Tailscale.h"

using td::Tailscale::Client;
using td::Tailscale::Failure;
using td::test::FakeTailscale;

namespace {

// Replaces the first occurrence of `from` in `text`; fails the test when it is not there.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // EXPECT_NE records the failure but lets the function go on, so the check below is still needed:
  // text.replace at npos would throw std::out_of_range. When nothing matches, the text comes back
  // unchanged.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Turns the outcome of a call into one string that a test can compare. A Failure gives its bare
// description, while another exception gets the "other error: " prefix, so an error of the wrong
// type cannot pass for an expected Failure message. A call that returns normally gives "no error".
std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& f) {
    return f.description();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// The order of the members matters: client is built from fake.tool(), so fake has to be
// constructed first, and it is destroyed last.
struct ClientTest : ::testing::Test {
  FakeTailscale fake;
  Client client{{fake.tool()}};
};

}  // namespace

TEST(TailnetAddress, Ranges) {
  // The IPv4 rows follow one rule: split at the dots, drop the pieces that don't read as integers,
  // then require exactly four integers with the first 100 and the second from 64 to 127.
  // "100.x.64.1.2" leaves 100, 64, 1, 2 and passes; "100.64.1.2.3" leaves five and fails. The IPv6
  // rows depend on the prefix fd7a:115c:a1e0, in either letter case.
  struct Case {
    const char* ip;
    bool tailnet;
  } cases[] = {
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.101.102.103", true},
      {"100.100.0.2", true},
      {"100.63.1.1", false},
      {"100.128.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"100.64.1", false},          // three parts
      {"100.64.1.2.3", false},      // five parts
      {"100.x.64.1.2", true},       // pieces that don't read as integers are skipped
      {"100..64.1.2", true},        // and so are empty ones
      {"+100.+64.1.2", true},       // signs are allowed
      {"100.64.-1.999", true},      // third and fourth integers are free
      {"100.99999999999999999999.1.2", false},  // out of range: skipped, three integers remain
      {"fd7a:115c:a1e0::1", true},
      {"FD7A:115C:A1E0:AB12::1", true},
      {"fd7a:115c:a1e1::1", false},
      {"::1", false},
      {"::ffff:100.64.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(td::Tailscale::isTailnetAddress(c.ip), c.tailnet) << c.ip;
}

TEST(TailscaleLookup, FirstExecutableFileOnTheListIsTheTool) {
  FakeTailscale fake;
  auto dir = fake.dir();
  // With mode 0755 a directory passes a plain execute-permission check, so the lookup must also
  // see that the entry is a file.
  std::filesystem::create_directory(dir / "a-directory");
  ::chmod((dir / "a-directory").c_str(), 0755);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  ::chmod((dir / "not-executable").c_str(), 0644);

  // Three unusable entries come before the tool and a usable one comes after it. The expected
  // result therefore needs both the skipping of bad entries and a stop at the first good one.
  Client client({(dir / "missing").string(), (dir / "a-directory").string(), (dir / "not-executable").string(),
                 fake.tool(), "/bin/true"});
  EXPECT_EQ(client.cliPath(), fake.tool());

  // The vector comparison covers order as well as content, because an earlier path wins when
  // several tools are installed.
  EXPECT_EQ(td::Tailscale::defaultLookupPaths(),
            (std::vector<std::string>{"/usr/local/bin/tailscale", "/opt/homebrew/bin/tailscale",
                                      "/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/bin/tailscale"}));
}

TEST(TailscaleLookup, NoToolMeansNotInstalledForTheClientsWholeLife) {
  FakeTailscale fake;
  auto later = (fake.dir() / "installed-later").string();
  // The path does not exist yet. The run below makes the client use its lookup result before the
  // link is created.
  Client client({later});
  try {
    client.run({"status", "--json"});
    FAIL() << "no error";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), Failure::Kind::notInstalled);
    EXPECT_STREQ(f.what(), "the tailscale CLI was not found (install Tailscale, or enable its CLI)");
  }
  // A tool that appears afterwards is not picked up.
  std::filesystem::create_symlink(fake.tool(), later);
  EXPECT_FALSE(client.cliPath().has_value());
  EXPECT_EQ(failureText([&] { client.ipv4(); }),
            "the tailscale CLI was not found (install Tailscale, or enable its CLI)");
  // The link leads to the fake tool, which records its calls, so an empty record shows that the
  // late tool was never started.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ClientTest, RunPassesArgumentsAndReturnsStandardOutput) {
  // The bytes 0x01 and 0xff and the final newline must come back untouched. 0xff is never valid in
  // UTF-8, so run() cannot decode or trim standard output.
  fake.answer("whois --json 100.100.0.2", "raw \x01\xff bytes\n");
  EXPECT_EQ(client.run({"whois", "--json", "100.100.0.2"}), "raw \x01\xff bytes\n");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"whois --json 100.100.0.2"});
}

TEST_F(ClientTest, NonZeroExitStatusGivesTheToolsTrimmedComplaint) {
  // The third row begins with U+2028 and ends with a no-break space, both in UTF-8: trimming
  // covers Unicode white space at the ends but keeps the inner newline. Standard error that is not
  // valid UTF-8 counts as empty, which leaves the message ending after "failed: ".
  struct Case {
    std::string err;
    int status;
    std::string message;
  } cases[] = {
      {"  \n\tLogged out.\r\n\n", 1, "tailscale status --json failed: Logged out."},
      {"", 3, "tailscale status --json failed: "},
      {"\xe2\x80\xa8 two\nlines \xc2\xa0", 1, "tailscale status --json failed: two\nlines"},
      {"bad \xff utf-8", 1, "tailscale status --json failed: "},
  };
  for (const auto& c : cases) {
    // The tool prints valid JSON on standard output here too, so the exit status alone has to turn
    // the run into a failure.
    fake.answer("status --json", "{}", c.status, c.err);
    try {
      client.run({"status", "--json"});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), Failure::Kind::command);
      EXPECT_EQ(f.description(), c.message);
    }
  }
}

TEST_F(ClientTest, ChattyChildCannotStall) {
  // More than a pipe's worth on standard error before anything on standard output, and more than
  // a pipe's worth on standard output too: only a reader that drains both at once finishes.
  std::string err(1 << 20, 'e');
  // Each stream carries 1 MiB, 2 MiB together, which stays below the 4 MB output limit, so the
  // size check does not end this run.
  std::string out(1 << 20, 'o');
  fake.answer("status --json", out, 0, err);
  EXPECT_EQ(client.run({"status", "--json"}), out);
  fake.answer("status --json", out, 5, err);
  std::string text = failureText([&] { client.run({"status", "--json"}); });
  // The prefix has 32 characters, so the expected size is 32 + 1048576 = 1048608: the complaint is
  // kept whole, not shortened.
  EXPECT_EQ(text.size(), std::string("tailscale status --json failed: ").size() + err.size());
}

// The pids of our children whose command name is "tailscale" (the fake tool and nothing else).
std::vector<pid_t> runningTools() {
  // A killed child stays in /proc as a zombie until its parent waits for it. An empty result
  // therefore means that the children were reaped as well as stopped.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    // Processes are the entries of /proc with purely numeric names; the others, such as "self" or
    // "meminfo", are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can vanish between the listing and this open. The read then gives an empty string,
    // and the missing ')' below skips the entry.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ppid ...". A name may itself contain spaces or parentheses,
    // so the fields after it are found from the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(tailscale)") == std::string::npos) continue;
    // Skips the ')' and the space after it, so for "42 (tailscale) S 7 ..." the stream starts at
    // "S 7" and gives state S and parent 7.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found.push_back(std::stoi(pid));
  }
  return found;
}

TEST_F(ClientTest, AHungToolIsStoppedAfterFiveSeconds) {
  fake.answer("whois --json 100.100.0.2", FakeTailscale::fixture("whois-ada-laptop.json"));
  // The delay must exceed the client's default limit of 5 seconds, or the tool would answer in
  // time.
  fake.delay("whois --json 100.100.0.2", 8);
  auto started = std::chrono::steady_clock::now();
  std::string text = failureText([&] { client.whois("100.100.0.2"); });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text, "tailscale whois --json 100.100.0.2 did not answer within 5 seconds");
  // The bound lies between the 5-second limit and the 8-second delay, so a client that merely
  // waited for the tool to finish would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(7500));
  EXPECT_TRUE(runningTools().empty()) << "the child is gone";
}

TEST_F(ClientTest, AHugeAnswerIsCutOff) {
  // 64 pieces of 1 MiB make 64 MiB, far over the limit.
  fake.answerRepeated("whois --json 100.100.0.2", std::string(1 << 20, ' '), 64);
  EXPECT_EQ(failureText([&] { client.whois("100.100.0.2"); }),
            "tailscale whois --json 100.100.0.2 printed more than 4 MB");
  EXPECT_TRUE(runningTools().empty()) << "the child is gone";
  // Four megabytes in all are still fine.
  fake.answerRepeated("status --json", std::string(1 << 20, ' '), 3);
  EXPECT_EQ(client.run({"status", "--json"}).size(), size_t(3 << 20));
}

TEST(TailscaleBounds, AtMostMaxRunningChildrenAtOnce) {
  FakeTailscale fake;
  // Twelve lookups of 0.4 seconds in three slots take about four rounds, or 1.6 seconds. The
  // longer timeout leaves ample room for that on a slow machine.
  Client client({fake.tool()}, {.timeout = std::chrono::seconds(20), .maxRunning = 3});
  std::vector<std::string> ips;
  for (int i = 10; i < 22; ++i) {
    ips.push_back("100.100.0." + std::to_string(i));
    fake.answer("whois --json " + ips.back(), FakeTailscale::fixture("whois-ada-laptop.json"));
    fake.delay("whois --json " + ips.back(), 0.4);
  }
  std::vector<std::future<std::string>> logins;
  // std::launch::async is required. A deferred task would start only at get(), and wait_for would
  // keep returning "deferred", so the polling loop below would never end. The address is captured
  // by value because the loop variable is gone before the thread is done with it.
  for (const auto& ip : ips)
    logins.push_back(std::async(std::launch::async, [&client, ip] { return client.whois(ip).login; }));
  size_t most = 0;
  for (auto& login : logins) {
    while (login.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      most = std::max(most, runningTools().size());
    EXPECT_EQ(login.get(), "ada@example.com");
  }
  // Samples taken every 20 ms can miss the peak but cannot overstate it by counting a child that
  // is not there. The upper bound is thus the exact limit, while the lower bound accepts 2 instead
  // of 3.
  EXPECT_LE(most, 3u);
  EXPECT_GE(most, 2u) << "the lookups ran side by side";
}

TEST(TailscaleBounds, AStopEndsTheLookupAndKillsItsChild) {
  FakeTailscale fake;
  fake.answerLikeTailnet();
  // The delay is longer than the client's 20-second timeout, and both are far longer than the
  // 2-second waits below, so only a stop can end the lookups in time.
  fake.delay("status --json", 30);
  Client client({fake.tool()}, {.timeout = std::chrono::seconds(20), .maxRunning = 1});
  // Each lookup gets its own source so that one can be stopped alone. The sources and the client
  // are declared before the futures: a future from std::async waits for its thread when destroyed,
  // so the captured references stay valid even if an ASSERT leaves the test early.
  std::stop_source running, waiting;
  auto first = std::async(std::launch::async, [&] { return client.pathTo("100.100.0.2", running.get_token()); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until the child both exists and has recorded its call. Otherwise the second lookup could
  // take the slot first, or the final call count could be read too early.
  while ((runningTools().empty() || fake.callCount("status --json") < 1) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(runningTools().size(), 1u);
  // A second lookup waits for the only slot; a stop ends its wait.
  auto second = std::async(std::launch::async, [&] { return client.pathTo("100.100.0.2", waiting.get_token()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  waiting.request_stop();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // A stopped pathTo returns an empty optional and does not throw; get() would rethrow an
  // exception here.
  EXPECT_FALSE(second.get());
  running.request_stop();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(runningTools().empty()) << "the child is gone";
  // The count is still 1, so the second lookup gave up its wait without ever starting a child.
  EXPECT_EQ(fake.callCount("status --json"), 1);
}

TEST_F(ClientTest, ChildThatCannotStartGivesThePlatformError) {
  auto script = fake.dir() / "broken-interpreter";
  std::ofstream(script) << "#!/nonexistent/interpreter\n";
  ::chmod(script.c_str(), 0755);
  // The script exists and is executable, so the lookup accepts it and the error only appears when
  // the system tries to start it. That error arrives as std::system_error, not as Failure.
  Client broken({script.string()});
  EXPECT_THROW(broken.run({"status"}), std::system_error);
}

TEST_F(ClientTest, JsonThatIsNotAnObjectIsRefused) {
  // An array is valid JSON, so parsing succeeds and the separate check for an object has to refuse
  // it.
  fake.answer("status --json", "[1, 2]");
  EXPECT_EQ(failureText([&] { client.selfInfo(); }), "tailscale status --json returned unexpected JSON");
  fake.answer("whois --json 100.100.0.2", "\"text\"");
  EXPECT_EQ(failureText([&] { client.whois("100.100.0.2"); }),
            "tailscale whois --json 100.100.0.2 returned unexpected JSON");
  // Output that is not JSON at all gives the parser's own error.
  fake.answer("status --json", "Logged out.\n");
  std::string text = failureText([&] { client.selfInfo(); });
  EXPECT_TRUE(text.starts_with("other error: ")) << text;
  EXPECT_NE(text.find("parse"), std::string::npos) << text;
}

TEST_F(ClientTest, Ipv4IsTheFirstNonEmptyLine) {
  // Lines end at \n, \r, \v, \f, U+0085 and U+2028, and spaces within a line are kept. Invalid
  // UTF-8 anywhere makes the whole output count as having no address. The split literals keep a
  // hex escape from swallowing the digits that follow it.
  struct Case {
    std::string out;
    std::string ip;  // "" means the call fails
  } cases[] = {
      {FakeTailscale::fixture("ip-4.txt"), "100.101.102.103"},
      {"100.101.102.103", "100.101.102.103"},
      {"\n\r\n100.64.0.7\n100.64.0.8\n", "100.64.0.7"},
      {" 100.64.0.7 \n", " 100.64.0.7 "},
      {"100.64.0.7\r\n", "100.64.0.7"},
      {"\xe2\x80\xa8" "100.64.0.9\xc2\x85" "x", "100.64.0.9"},
      {"\v\f100.64.0.10", "100.64.0.10"},
      {"\n\r\n\n", ""},
      {"", ""},
      {"100.64.0.7\xff\n", ""},
  };
  for (const auto& c : cases) {
    fake.answer("ip -4", c.out);
    if (c.ip.empty())
      EXPECT_EQ(failureText([&] { client.ipv4(); }), "tailscale has no IPv4 address; is it connected?") << c.out;
    else
      EXPECT_EQ(client.ipv4(), c.ip) << c.out;
  }
}

TEST_F(ClientTest, SelfInfoFromStatus) {
  const std::string status = FakeTailscale::fixture("status.json");
  fake.answer("status --json", status);
  auto self = client.selfInfo();
  EXPECT_EQ(self.hostName, "studio-mac");
  EXPECT_EQ(self.dnsName, "studio-mac.tail4c2e1.ts.net");
  EXPECT_EQ(self.ownerLogin, "ada@example.com");

  // One byte is held back and the array starts zeroed, because gethostname need not write a
  // terminator when it truncates. This name is the expected fallback when HostName is missing or
  // not a string.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // Dots are stripped from both ends of the DNS name, so ".a.b.." gives "a.b" and "..." gives "".
  // UserID may be 123, 123.0 or a string, and an owner that can't be resolved is empty, not an
  // error. The search texts that span two lines match the fixture's line breaks and indentation
  // exactly, so reformatting it breaks them.
  struct Case {
    std::string status;
    std::string hostName, dnsName, owner;
  } cases[] = {
      {replaced(status, R"("HostName": "studio-mac",)", ""), name, "studio-mac.tail4c2e1.ts.net", "ada@example.com"},
      {replaced(status, R"("HostName": "studio-mac",)", R"("HostName": 7,)"), name, "studio-mac.tail4c2e1.ts.net",
       "ada@example.com"},
      {replaced(status, R"("studio-mac.tail4c2e1.ts.net.")", R"("...")"), "studio-mac", "", "ada@example.com"},
      {replaced(status, R"("studio-mac.tail4c2e1.ts.net.")", R"(".a.b..")"), "studio-mac", "a.b", "ada@example.com"},
      {replaced(status, R"("UserID": 123,
    "TailscaleIPs")", R"("UserID": "456",
    "TailscaleIPs")"),
       "studio-mac", "studio-mac.tail4c2e1.ts.net", "bob@example.com"},
      {replaced(status, R"("UserID": 123,
    "TailscaleIPs")", R"("UserID": 123.0,
    "TailscaleIPs")"),
       "studio-mac", "studio-mac.tail4c2e1.ts.net", "ada@example.com"},
      {replaced(status, R"("UserID": 123,
    "TailscaleIPs")", R"("UserID": 999,
    "TailscaleIPs")"),
       "studio-mac", "studio-mac.tail4c2e1.ts.net", ""},
      {replaced(status, R"("UserID": 123,
    "TailscaleIPs")", R"("TailscaleIPs")"),
       "studio-mac", "studio-mac.tail4c2e1.ts.net", ""},
      {replaced(status, R"("User": {)", R"("User": [], "Users": {)"), "studio-mac", "studio-mac.tail4c2e1.ts.net", ""},
  };
  for (const auto& c : cases) {
    fake.answer("status --json", c.status);
    auto s = client.selfInfo();
    EXPECT_EQ(s.hostName, c.hostName);
    EXPECT_EQ(s.dnsName, c.dnsName);
    EXPECT_EQ(s.ownerLogin, c.owner);
  }

  // Moving the old object to another key keeps the braces balanced, so the JSON still parses and
  // only Self is missing or of the wrong type.
  for (std::string broken : {std::string("{}"), replaced(status, R"("Self": {)", R"("Self": [], "Old": {)"),
                             replaced(status, R"("Self": {)", R"("NotSelf": {)")}) {
    fake.answer("status --json", broken);
    EXPECT_EQ(failureText([&] { client.selfInfo(); }), "tailscale status has no Self");
  }
}

TEST_F(ClientTest, WhoIsFromWhois) {
  const std::string ada = FakeTailscale::fixture("whois-ada-laptop.json");
  fake.answer("whois --json 100.100.0.2", ada);
  auto w = client.whois("100.100.0.2");
  EXPECT_EQ(w.login, "ada@example.com");
  EXPECT_EQ(w.displayName, "Ada Lovelace");
  EXPECT_EQ(w.node, "ada-laptop");

  // The node name falls back from ComputedName to Name, whose final dot is kept, and then to the
  // address asked for. A value of the wrong type counts as missing, so none of these rows is an
  // error.
  struct Case {
    std::string out;
    std::string login, displayName, node;
  } cases[] = {
      {replaced(ada, R"("ComputedName": "ada-laptop",)", ""), "ada@example.com", "Ada Lovelace",
       "ada-laptop.tail4c2e1.ts.net."},
      {R"({"Node": {}, "UserProfile": {"LoginName": "x@y"}})", "x@y", "", "100.100.0.2"},
      {R"({"Node": {"Name": 5, "ComputedName": null}})", "", "", "100.100.0.2"},
      {R"({"Node": [], "UserProfile": "ada"})", "", "", "100.100.0.2"},
      {R"({"UserProfile": {"LoginName": 1, "DisplayName": "D"}})", "", "D", "100.100.0.2"},
  };
  for (const auto& c : cases) {
    fake.answer("whois --json 100.100.0.2", c.out);
    auto got = client.whois("100.100.0.2");
    EXPECT_EQ(got.login, c.login) << c.out;
    EXPECT_EQ(got.displayName, c.displayName) << c.out;
    EXPECT_EQ(got.node, c.node) << c.out;
  }
}

TEST_F(ClientTest, PathToAPeer) {
  const std::string status = FakeTailscale::fixture("status.json");
  fake.answer("status --json", status);
  struct Case {
    const char* ip;
    bool direct;
    const char* via;
  } cases[] = {
      {"100.100.0.2", true, "direct 203.0.113.20:41641"},
      {"fd7a:115c:a1e0::aa01:2", true, "direct 203.0.113.20:41641"},
      {"100.100.0.3", false, "DERP relay nyc"},
      {"100.100.0.4", false, "peer relay 100.100.0.9:40000:vni:7"},
      {"100.101.102.103", true, "local"},  // this machine is not among its peers
      {"100.100.0.77", true, "local"},
  };
  for (const auto& c : cases) {
    auto p = client.pathTo(c.ip);
    ASSERT_TRUE(p.has_value()) << c.ip;
    EXPECT_EQ(p->direct, c.direct) << c.ip;
    EXPECT_EQ(p->via, c.via) << c.ip;
  }

  fake.answer("status --json", replaced(status, R"("Relay": "nyc")", R"("Relay": "")"));
  auto relayed = client.pathTo("100.100.0.3");
  ASSERT_TRUE(relayed.has_value());
  EXPECT_FALSE(relayed->direct);
  EXPECT_EQ(relayed->via, "relayed");

  // No answer, and no exception, whenever the status can't be read.
  for (std::string out : {std::string("not json"), std::string("[]"), std::string("{}"),
                          replaced(status, R"("Peer": {)", R"("Peer": [], "X": {)")}) {
    fake.answer("status --json", out);
    EXPECT_FALSE(client.pathTo("100.100.0.2").has_value()) << out;
  }
  fake.refuse("status --json", 1, "Logged out.");
  EXPECT_FALSE(client.pathTo("100.100.0.2").has_value());
  // A missing tool also gives an empty result here, where run() and ipv4() throw notInstalled.
  EXPECT_FALSE(Client({(fake.dir() / "missing").string()}).pathTo("100.100.0.2").has_value());
}

TEST_F(ClientTest, MachinesSelfFirstThenPeersInTheToolsOrder) {
  const std::string status = FakeTailscale::fixture("status.json");
  fake.answer("status --json", replaced(status, R"("TailscaleIPs": ["100.100.0.4"],)", R"("TailscaleIPs": [],)"));
  // The placeholder shows that machines() really writes through the pointer. The second call below
  // reuses the variable, so a suffix that is not a string must clear the old value.
  std::string suffix = "unset";
  auto list = client.machines(&suffix);
  EXPECT_EQ(suffix, "tail4c2e1.ts.net");
  ASSERT_EQ(list.size(), 3u);  // build-box has no address and is left out
  EXPECT_EQ(list[0].name, "studio-mac");
  EXPECT_EQ(list[0].dnsName, "studio-mac.tail4c2e1.ts.net");
  EXPECT_EQ(list[0].ip, "100.101.102.103");
  EXPECT_EQ(list[0].os, "linux");
  EXPECT_EQ(list[0].owner, "ada@example.com");
  EXPECT_TRUE(list[0].online);
  EXPECT_TRUE(list[0].isSelf);
  EXPECT_EQ(list[1].name, "ada-laptop");
  EXPECT_EQ(list[1].owner, "ada@example.com");
  EXPECT_FALSE(list[1].isSelf);
  EXPECT_EQ(list[2].name, "bob-desktop");
  EXPECT_EQ(list[2].ip, "100.100.0.3");
  EXPECT_EQ(list[2].os, "windows");
  EXPECT_EQ(list[2].owner, "bob@example.com");
  EXPECT_TRUE(list[2].online);

  // A peer without a host name is named by its address; "Online" missing means offline.
  fake.answer("status --json", R"({"Peer": {"k": {"TailscaleIPs": ["100.64.0.5", "fd7a:115c:a1e0::5"]}},
                                   "MagicDNSSuffix": 3})");
  // This status has no Self. Unlike selfInfo(), machines() accepts that and lists the peers alone.
  list = client.machines(&suffix);
  EXPECT_EQ(suffix, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "100.64.0.5");
  EXPECT_EQ(list[0].ip, "100.64.0.5");
  EXPECT_EQ(list[0].owner, "");
  EXPECT_FALSE(list[0].online);
  EXPECT_FALSE(list[0].isSelf);

  fake.refuse("status --json", 1, "Logged out.");
  // The suffix pointer may be left out. A failed command reaches the caller as a Failure, whereas
  // pathTo() turns it into an empty result.
  EXPECT_EQ(failureText([&] { client.machines(); }), "tailscale status --json failed: Logged out.");
}
