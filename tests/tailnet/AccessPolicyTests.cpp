// The access policies: tailnet logins with the 60-second cache, the local owner, the development policy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Access/AllowAllPolicy.h"
#include "Access/LocalOwnerPolicy.h"
#include "Access/TailscaleAccessPolicy.h"
#include "FakeTailscale.h"
#include "TDCore/AccessDenied.h"

using namespace std::chrono_literals;
using td::AccessDenied;
using td::PeerIdentity;
using td::TailscaleAccessPolicy;
using td::test::FakeTailscale;

namespace {

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because some tests hand this clock to a policy that many threads call at once. It
  // changes only through advance, so real seconds spent in a test do not age a cached answer.
  std::atomic<int64_t> ms{1'000'000};
  // The returned function captures this object and reads ms on each call. An advance is therefore
  // seen by policies built earlier, and the ManualClock must outlive every policy that holds the
  // function.
  std::function<TailscaleAccessPolicy::Clock::time_point()> function() {
    return [this] { return TailscaleAccessPolicy::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// Folds both outcomes into one string so a test can compare them with a single EXPECT_EQ. An
// unexpected admission shows up as "admitted " plus the login instead of passing unnoticed. Only
// AccessDenied is caught: any other exception escapes, and inside a std::thread that would end the
// whole test program.
std::string refusal(td::AccessPolicy& policy, const td::PeerAddress& peer) {
  try {
    auto id = policy.authorize(peer);
    return "admitted " + id.login;
  } catch (const AccessDenied& d) {
    return d.description();
  }
}

void expectIdentity(const PeerIdentity& id, const std::string& login, const std::string& displayName,
                    const std::string& node, const std::string& ip) {
  EXPECT_EQ(id.login, login);
  EXPECT_EQ(id.displayName, displayName);
  EXPECT_EQ(id.node, node);
  EXPECT_EQ(id.ip, ip);
}

// The member order matters: client is built from fake.tool(), so fake must be declared, and thus
// constructed, before it. GoogleTest builds a new fixture for each test, so every test begins with
// its own tool directory and an empty call log.
struct TailscalePolicyTest : ::testing::Test {
  FakeTailscale fake;
  td::Tailscale::Client client{{fake.tool()}};
  ManualClock clock;
  void SetUp() override { fake.answerLikeTailnet(); }
};

}  // namespace

// Checks the case-insensitive match in both directions: first the configured login has the odd
// capitals, then the one the tool reports. The identity carries the tool's spelling, not the
// configured one.
TEST_F(TailscalePolicyTest, AllowedLoginIsAdmittedWhateverItsCase) {
  TailscaleAccessPolicy policy({"ADA@Example.COM"}, client, clock.function());
  expectIdentity(policy.authorize("100.100.0.2"), "ada@example.com", "Ada Lovelace", "ada-laptop", "100.100.0.2");

  fake.answer("whois --json 100.100.0.2",
              R"({"UserProfile": {"LoginName": "Ada@EXAMPLE.com", "DisplayName": "A"}, "Node": {"Name": "n"}})");
  // A second policy is needed to see the new answer. The clock has not moved, so the first one
  // would still reply from its cache for this address.
  TailscaleAccessPolicy lower({"ada@example.com"}, client, clock.function());
  expectIdentity(lower.authorize("100.100.0.2"), "Ada@EXAMPLE.com", "A", "n", "100.100.0.2");
}

TEST_F(TailscalePolicyTest, ViewOnlyLoginsAreAdmittedToWatchAndFullControlWinsOverViewing) {
  struct Case {
    const char* name;
    std::set<std::string> control, view;
    std::string bob;  // the answer for bob's machine: "control", "view" or the refusal
  } cases[] = {
      {"bob may watch", {"ada@example.com"}, {"BOB@example.com"}, "view"},
      {"bob in both lists has control", {"bob@example.com"}, {"Bob@Example.com"}, "control"},
      {"bob in neither list", {"ada@example.com"}, {"carol@example.com"}, "bob@example.com on bob-desktop is not allowed"},
      {"only viewers allowed", {}, {"bob@example.com"}, "view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy per row keeps a role cached for the same address in an earlier row from leaking
    // into this one.
    TailscaleAccessPolicy policy(c.control, c.view, client, clock.function());
    std::string got;
    try {
      auto id = policy.authorize("100.100.0.3");
      expectIdentity(id, "bob@example.com", "Bob", "bob-desktop", "100.100.0.3");
      // On admission got becomes the role, on refusal the catch below stores the description, so
      // one comparison with the bob column covers every row.
      got = id.viewOnly() ? "view" : "control";
      // The cached answer keeps the role.
      EXPECT_EQ(policy.authorize("100.100.0.3").role, id.role);
    } catch (const AccessDenied& d) {
      got = d.description();
    }
    EXPECT_EQ(got, c.bob);
    // Ada (the owner in the tailnet fixtures) is admitted with control only when listed for it.
    if (c.control.count("ada@example.com")) EXPECT_EQ(policy.authorize("100.100.0.2").role, td::PeerRole::control);
  }
}

// Walks the cache across its limit and uses the tool's call log as evidence. At 59,999 ms the
// count is still 1; one millisecond more makes the entry 60,000 ms old and the count 2. The second
// refusal makes it 3, the new success 4, and the last authorize leaves it at 4 because that
// success is cached again.
TEST_F(TailscalePolicyTest, AnswerIsCachedForSixtySeconds) {
  TailscaleAccessPolicy policy({"ada@example.com"}, client, clock.function());
  policy.authorize("100.100.0.2");
  clock.advance(59'999ms);
  // Within the minute the cached identity is used even though the tool now says otherwise.
  fake.answer("whois --json 100.100.0.2", FakeTailscale::fixture("whois-bob-desktop.json"));
  expectIdentity(policy.authorize("100.100.0.2"), "ada@example.com", "Ada Lovelace", "ada-laptop", "100.100.0.2");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 1);

  // From 60 seconds on, the tool is asked again; its refusal stands and is not cached.
  clock.advance(1ms);
  EXPECT_EQ(refusal(policy, "100.100.0.2"), "bob@example.com on bob-desktop is not allowed");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 2);
  // The stale entry is never used again, and a new success replaces it.
  EXPECT_EQ(refusal(policy, "100.100.0.2"), "bob@example.com on bob-desktop is not allowed");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 3);
  fake.answer("whois --json 100.100.0.2", FakeTailscale::fixture("whois-ada-laptop.json"));
  policy.authorize("100.100.0.2");
  policy.authorize("100.100.0.2");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 4);
}

TEST_F(TailscalePolicyTest, RefusalsAreNeverCached) {
  TailscaleAccessPolicy policy({"ada@example.com"}, client, clock.function());
  struct Case {
    std::string ip;
    // Prepares the tool's answer just before the row runs. It is empty where SetUp has already
    // supplied the answer, or where the address is refused before the tool is run.
    std::function<void()> setUp;
    std::string reason;
    int toolRuns;  // per request
  } cases[] = {
      {"100.100.0.3", [] {}, "bob@example.com on bob-desktop is not allowed", 1},
      {"100.100.0.5", [&] { fake.answer("whois --json 100.100.0.5", R"({"Node": {"ComputedName": "kiosk"}})"); },
       "unknown user on kiosk is not allowed", 1},
      {"100.100.0.6",
       [&] { fake.refuse("whois --json 100.100.0.6", 1, "peer not found\n"); },
       "whois 100.100.0.6 failed: tailscale whois --json 100.100.0.6 failed", 1},  // the tool's words: log only
      {"100.100.0.7", [&] { fake.answer("whois --json 100.100.0.7", "<html>"); }, "", 1},
      {"10.0.0.1", [] {}, "10.0.0.1 is not a tailnet address", 0},
      {"::1", [] {}, "::1 is not a tailnet address", 0},
      {"192.168.1.20", [] {}, "192.168.1.20 is not a tailnet address", 0},
  };
  for (auto& c : cases) {
    c.setUp();
    // Two requests per row are what reveal a cached refusal: with toolRuns 1 the log must show 1
    // call and then 2, with toolRuns 0 it stays at 0. Each row has its own address, so its count
    // starts from zero.
    for (int request = 1; request <= 2; ++request) {
      std::string got = refusal(policy, c.ip);
      if (c.reason.empty())  // the parser's own words follow
        EXPECT_TRUE(got.starts_with("whois " + c.ip + " failed: ")) << got;
      else
        EXPECT_EQ(got, c.reason);
      EXPECT_EQ(fake.callCount("whois --json " + c.ip), request * c.toolRuns) << c.ip;
    }
    // Right after accept only what needs no lookup is refused: an address outside the tailnet.
    if (c.toolRuns == 0) EXPECT_EQ(policy.screen(c.ip), c.reason);
    else EXPECT_FALSE(policy.screen(c.ip)) << c.ip;
  }
}

TEST_F(TailscalePolicyTest, AFailedWhoisIsAskedAgainAndThenSucceeds) {
  TailscaleAccessPolicy policy({"ada@example.com"}, client, clock.function());
  fake.refuse("whois --json 100.100.0.2", 1, "not connected");
  EXPECT_EQ(refusal(policy, "100.100.0.2"), "whois 100.100.0.2 failed: tailscale whois --json 100.100.0.2 failed");
  try {
    policy.authorize("100.100.0.2");
  } catch (const AccessDenied& d) {
    // The description given to the peer stops at "failed", while logText also carries what the
    // tool wrote on standard error. The two must stay apart, or the tool's words would reach
    // whoever is being refused.
    EXPECT_EQ(d.logText(), "whois 100.100.0.2 failed: tailscale whois --json 100.100.0.2 failed: not connected");
  }
  fake.answer("whois --json 100.100.0.2", FakeTailscale::fixture("whois-ada-laptop.json"));
  EXPECT_EQ(refusal(policy, "100.100.0.2"), "admitted ada@example.com");

  // The fake's directory holds no file of this name, so starting the tool itself fails. That has
  // its own message, distinct from a tool that ran and exited with an error.
  td::Tailscale::Client missing({(fake.dir() / "missing").string()});
  TailscaleAccessPolicy noTool({"ada@example.com"}, missing, clock.function());
  EXPECT_EQ(refusal(noTool, "100.100.0.2"),
            "whois 100.100.0.2 failed: the tailscale CLI was not found (install Tailscale, or enable its CLI)");
}

TEST_F(TailscalePolicyTest, RequestsWhileAWhoisRunsShareItsAnswer) {
  TailscaleAccessPolicy policy({"ada@example.com"}, client, clock.function());
  fake.delay("whois --json 100.100.0.2", 2);  // long enough for every thread to arrive meanwhile
  fake.delay("whois --json 100.100.0.3", 2);
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The results are read only after every join.
  std::vector<std::string> results(40);
  std::vector<std::thread> threads;
  // Odd indexes ask for ada's address and even ones for bob's, 20 threads each. One tool call per
  // address therefore shows that 20 overlapping requests shared it, for an admission as well as
  // for a refusal.
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = refusal(policy, i % 2 ? "100.100.0.2" : "100.100.0.3"); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i % 2 ? "admitted ada@example.com" : "bob@example.com on bob-desktop is not allowed");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.2"), 1);
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.3"), 1);
  // The shared refusal was not kept: the next request asks again.
  fake.delay("whois --json 100.100.0.3", 0);
  EXPECT_EQ(refusal(policy, "100.100.0.3"), "bob@example.com on bob-desktop is not allowed");
  EXPECT_EQ(fake.callCount("whois --json 100.100.0.3"), 2);
}

TEST_F(TailscalePolicyTest, ConcurrentRequestsAllGetAnAnswer) {
  // No clock is passed here, so the policy runs on its default one instead of the manual clock.
  TailscaleAccessPolicy policy({"ada@example.com"}, client);
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        try {
          policy.authorize(i % 2 ? "100.100.0.2" : "100.100.0.3");
          ++admitted;
        } catch (const AccessDenied&) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads have an odd i and four an even one, and each asks four times: 4 * 4 = 16
  // admissions and 16 refusals, however the threads interleave.
  EXPECT_EQ(admitted.load(), 16);
  EXPECT_EQ(refused.load(), 16);
  // Refusals are not kept, but a request that meets a running whois for its address shares its answer.
  EXPECT_GE(fake.callCount("whois --json 100.100.0.3"), 1);
  // The count depends on timing: it reaches 16 when no two requests for bob's address overlap, and
  // falls as more of them join a running whois.
  EXPECT_LE(fake.callCount("whois --json 100.100.0.3"), 16);
  EXPECT_LE(fake.callCount("whois --json 100.100.0.2"), 4);  // at most the first request of each thread
}

namespace {
// Records what reaches the wrapped policy.
struct RecordingPolicy : td::AccessPolicy {
  std::vector<std::string> asked;
  PeerIdentity authorize(const td::PeerAddress& peer) override {
    const std::string& ip = peer.ip;
    // Recorded before the throw, so a refused address also counts as having reached this policy.
    asked.push_back(ip);
    if (ip == "100.100.0.3") throw AccessDenied("no");
    return PeerIdentity{"inner", "Inner", "node", ip};
  }
};
}  // namespace

TEST(LocalOwnerPolicy, LoopbackIsTheOwnerAndEverythingElseIsAskedOfTheInnerPolicy) {
  auto inner = std::make_shared<RecordingPolicy>();
  td::LocalOwnerPolicy policy(inner, "ada@example.com", 4242);
  for (std::string ip : {"127.0.0.1", "127.1.2.3", "::1"}) {
    // The policy is given only a login for the owner, so the same text serves as the display name.
    // The uid in PeerAddress has to equal the 4242 passed to the constructor; the checks below use
    // a different uid and none at all.
    expectIdentity(policy.authorize(td::PeerAddress(ip, 4242)), "ada@example.com", "ada@example.com", "this computer", ip);
    // Another user of this computer, or one that could not be told, is not the owner.
    EXPECT_EQ(refusal(policy, td::PeerAddress(ip, 65534)),
              "this local connection belongs to nobody (uid 65534); only uid 4242, who runs tdhost, may connect "
              "from this computer");
    EXPECT_EQ(refusal(policy, ip),
              "the user behind this local connection could not be determined; only uid 4242, who runs tdhost, may "
              "connect from this computer");
    // Screening lets a loopback address through even without a uid; the refusal for a missing or
    // foreign uid comes from authorize.
    EXPECT_FALSE(policy.screen(ip));
  }
  // Still empty after the refusals above: a loopback peer with the wrong uid is turned away
  // directly and never handed on for the inner policy to decide.
  EXPECT_TRUE(inner->asked.empty());

  expectIdentity(policy.authorize("100.100.0.2"), "inner", "Inner", "node", "100.100.0.2");
  EXPECT_EQ(refusal(policy, "100.100.0.3"), "no");
  // Look-alikes of loopback are not loopback.
  for (std::string ip : {"::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "1127.0.0.1"}) policy.authorize(ip);
  EXPECT_EQ(inner->asked, (std::vector<std::string>{"100.100.0.2", "100.100.0.3", "::ffff:127.0.0.1",
                                                    "0:0:0:0:0:0:0:1", "1127.0.0.1"}));
}

TEST(AllowAllPolicy, AdmitsTheLocalUserAsTheDeveloper) {
  td::AllowAllPolicy policy(4242);
  for (std::string ip : {"127.0.0.1", "::1"}) {
    expectIdentity(policy.authorize(td::PeerAddress(ip, 4242)), "dev", "Developer", "localhost", ip);
    // Root gets no exception: uid 0 differs from 4242 and is refused like another user. Only part
    // of the message is compared, so its ending may change without breaking this test.
    EXPECT_NE(refusal(policy, td::PeerAddress(ip, 0)).find("this local connection belongs to root (uid 0); only uid "
                                                           "4242, who runs tdhost"),
              std::string::npos);
    EXPECT_FALSE(refusal(policy, ip).empty());
  }
}
