// The connection caps by origin and stage: scripted opens, admissions and closes against small
// rules, and the room that strangers leave with the host's own rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Network/ConnectionBudget.h"
#include "Network/ConnectionLimits.h"

namespace td {
namespace {

using namespace std::chrono_literals;
using Verdict = ConnectionBudget::Verdict;
using Pool = ConnectionBudget::Pool;
using Clock = ConnectionBudget::Clock;

// Small rules: 10 in all, 4 per address, 4 pending from strangers (2 per address), and the last 3
// places for loopback, so other computers hold at most 7; addresses stay known for 60 s.
ConnectionBudget::Rules smallRules() {
  ConnectionBudget::Rules rules;
  rules.total = 10;
  rules.perAddress = 4;
  rules.pending = 4;
  rules.pendingPerAddress = 2;
  rules.loopbackReserve = 3;
  rules.rememberAdmitted = 60s;
  return rules;
}

constexpr const char* A = "100.100.0.10";
constexpr const char* B = "100.100.0.11";
constexpr const char* C = "fd7a:115c:a1e0::12";
constexpr const char* D = "100.100.0.13";
constexpr const char* Lo = "127.0.0.1";
constexpr const char* Lo6 = "::1";

struct Step {
  // admit, closePending and closeAdmitted act on the latest such connection of ip; wait turns
  // the clock by `seconds`.
  enum Op { open, admit, closePending, closeAdmitted, wait } op;
  const char* ip = "";
  Verdict expected = Verdict::opened;  // for open
  int seconds = 0;                     // for wait
};

Step waitFor(int seconds) { return Step{Step::wait, "", Verdict::opened, seconds}; }

struct Script {
  const char* what;
  std::vector<Step> steps;
  std::size_t open;     // at the end
  std::size_t pending;  // at the end, in the strangers' pool
};

TEST(ConnectionBudget, Rules) {
  const Script scripts[] = {
      {"one stranger holds at most its pending share",
       {{Step::open, A}, {Step::open, A}, {Step::open, A, Verdict::pendingAddress}, {Step::open, B}},
       3, 3},
      {"strangers together hold at most the pending pool; loopback is not in it",
       {{Step::open, A}, {Step::open, A}, {Step::open, B}, {Step::open, B}, {Step::open, C, Verdict::pending},
        {Step::open, Lo}, {Step::open, Lo6}},
       6, 4},
      {"an admitted connection leaves the pending pool but still counts for its address",
       {{Step::open, A}, {Step::open, A}, {Step::admit, A}, {Step::admit, A}, {Step::open, A}, {Step::open, A},
        {Step::open, A, Verdict::address}, {Step::admit, A}, {Step::open, A, Verdict::address}},
       4, 0},
      {"a stranger's place that ends before its check goes back to the strangers' pool",
       {{Step::open, A}, {Step::open, A}, {Step::open, A, Verdict::pendingAddress}, {Step::closePending, A},
        {Step::open, A}, {Step::open, A, Verdict::pendingAddress}},
       2, 2},
      {"an address let in lately is not held to the strangers' pool",
       {{Step::open, A}, {Step::admit, A}, {Step::open, B}, {Step::open, B}, {Step::open, C}, {Step::open, C},
        {Step::open, D, Verdict::pending}, {Step::open, A}, {Step::open, A},
        {Step::open, A, Verdict::loopbackReserve}},
       7, 4},
      {"an address stays known for a while after its last admitted connection ends",
       {{Step::open, A}, {Step::admit, A}, {Step::closeAdmitted, A}, waitFor(59), {Step::open, A}, {Step::open, A},
        {Step::open, A}, {Step::closePending, A}, {Step::closePending, A}, {Step::closePending, A}, waitFor(2),
        {Step::open, A}, {Step::open, A}, {Step::open, A, Verdict::pendingAddress}},
       2, 2},
      {"an address with an admitted connection open stays known however long it lasts",
       {{Step::open, A}, {Step::admit, A}, waitFor(3600), {Step::open, A}, {Step::open, A}, {Step::open, A}},
       4, 0},
      {"other computers, even admitted, never take the places kept for loopback",
       {{Step::open, A}, {Step::admit, A}, {Step::open, A}, {Step::admit, A}, {Step::open, A}, {Step::admit, A},
        {Step::open, A}, {Step::admit, A}, {Step::open, B}, {Step::admit, B}, {Step::open, B}, {Step::admit, B},
        {Step::open, B}, {Step::admit, B}, {Step::open, C, Verdict::loopbackReserve}, {Step::open, Lo},
        {Step::open, Lo6}, {Step::open, Lo}, {Step::open, Lo, Verdict::total}},
       10, 0},
      {"loopback is held to the total and its address's cap only",
       {{Step::open, Lo}, {Step::open, Lo}, {Step::open, Lo}, {Step::open, Lo}, {Step::open, Lo, Verdict::address},
        {Step::open, "127.0.0.2"}, {Step::open, A}},
       6, 1},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.what);
    ConnectionBudget budget(smallRules());
    auto now = Clock::time_point{} + 24h;
    std::map<std::string, std::vector<Pool>> pending, admitted;  // pools of the open connections by address
    auto take = [](std::vector<Pool>& pools) {
      EXPECT_FALSE(pools.empty()) << "the script acts on a connection it has not opened";
      Pool pool = pools.empty() ? Pool::stranger : pools.back();
      if (!pools.empty()) pools.pop_back();
      return pool;
    };
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      switch (step.op) {
        case Step::open: {
          Pool pool = Pool::stranger;
          const Verdict verdict = budget.open(step.ip, now, &pool);
          EXPECT_EQ(verdict, step.expected)
              << "step " << i << ": open from " << step.ip << ": " << ConnectionBudget::describe(verdict);
          if (verdict == Verdict::opened) pending[step.ip].push_back(pool);
          break;
        }
        case Step::admit: {
          Pool pool = take(pending[step.ip]);
          budget.admit(step.ip, pool, now);
          admitted[step.ip].push_back(pool);
          break;
        }
        case Step::closePending: budget.close(step.ip, take(pending[step.ip]), false, now); break;
        case Step::closeAdmitted: budget.close(step.ip, take(admitted[step.ip]), true, now); break;
        case Step::wait: now += std::chrono::seconds(step.seconds); break;
      }
    }
    EXPECT_EQ(budget.openCount(), script.open);
    EXPECT_EQ(budget.pendingCount(), script.pending);
  }
}

// With the host's own rules, strangers from many addresses that are never let in leave room for the
// browser of a login whose viewer is connected, for a login let in a little while ago, and for the
// owner's loopback.
TEST(ConnectionBudget, StrangersLeaveRoomForKnownLoginsAndLoopback) {
  const ConnectionBudget::Rules rules;
  ConnectionBudget budget(rules);
  auto now = Clock::time_point{} + 24h;
  auto admittedFrom = [&](const std::string& ip, std::size_t tries) {
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < tries; ++i) {
      Pool pool;
      if (budget.open(ip, now, &pool) != Verdict::opened) break;
      budget.admit(ip, pool, now);
      ++admitted;
    }
    return admitted;
  };
  ASSERT_EQ(admittedFrom("100.100.0.2", 1), 1u);  // a viewer's signaling connection, kept open
  Pool earlier;
  ASSERT_EQ(budget.open("100.100.0.3", now, &earlier), Verdict::opened);
  budget.admit("100.100.0.3", earlier, now);
  budget.close("100.100.0.3", earlier, true, now);
  now += 30s;

  std::size_t strangers = 0;
  for (int address = 10; address < 30; ++address)
    for (int i = 0; i < 40; ++i)
      strangers += budget.open("100.100.1." + std::to_string(address), now) == Verdict::opened;
  EXPECT_EQ(strangers, rules.pending);
  EXPECT_EQ(budget.open("100.100.0.4", now), Verdict::pending) << "a new address waits for the strangers' pool";

  EXPECT_EQ(admittedFrom("100.100.0.2", rules.perAddress + 5), rules.perAddress - 1);
  const std::size_t remoteRoom = rules.total - rules.loopbackReserve;
  EXPECT_EQ(admittedFrom("100.100.0.3", rules.perAddress), remoteRoom - rules.pending - rules.perAddress);
  EXPECT_EQ(admittedFrom("127.0.0.1", rules.loopbackReserve + 5), rules.loopbackReserve);
  EXPECT_EQ(budget.openCount(), rules.total);
}

// A place leaves the strangers' pool once, is given back once, admitted or not, and its address is
// remembered for a while.
TEST(ConnectionLimits, PlacesMoveAndAreGivenBackOnce) {
  auto now = Clock::time_point{} + 24h;
  auto limits = std::make_shared<ConnectionLimits>(smallRules(), [&now] { return now; });
  auto first = limits->open(A);
  auto second = limits->open(A);
  ASSERT_TRUE(first && second);
  ConnectionBudget::Verdict verdict = Verdict::opened;
  EXPECT_EQ(limits->open(A, &verdict), nullptr);
  EXPECT_EQ(verdict, Verdict::pendingAddress);

  first->admit();
  first->admit();
  EXPECT_EQ(limits->pendingCount(), 1u);
  auto third = limits->open(A);  // A is known now
  ASSERT_TRUE(third);
  EXPECT_EQ(limits->pendingCount(), 1u);
  first->release();
  first->release();
  first->admit();  // after its release: no effect
  EXPECT_EQ(limits->openCount(), 2u);
  EXPECT_EQ(limits->pendingCount(), 1u);
  second.reset();  // given back by its end
  third.reset();
  first.reset();
  EXPECT_EQ(limits->openCount(), 0u);
  EXPECT_EQ(limits->pendingCount(), 0u);

  {
    auto a = limits->open(A), b = limits->open(A), c = limits->open(A);
    EXPECT_TRUE(a && b && c) << "still known";
  }
  now += 61s;
  auto a = limits->open(A), b = limits->open(A), c = limits->open(A);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(c) << "a stranger again";
}

}  // namespace
}  // namespace td
