#include "senderratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelle {
namespace {

using std::chrono::milliseconds;
const SenderRateLimit::Clock::time_point t0{};
// Budgets whose byte side never runs out: only the answers count.
constexpr double kUnbounded = 1e15;

SenderRateLimit answersOnly(size_t senders) {
  return SenderRateLimit(5, 10, kUnbounded, kUnbounded, senders);
}

// How many of `count` messages from `sender`, `gap` apart from `start`, are answered.
int answered(SenderRateLimit& limit, const std::string& sender, int count, milliseconds gap,
             SenderRateLimit::Clock::time_point start) {
  int yes = 0;
  for (int i = 0; i < count; ++i) yes += limit.allow(sender, start + gap * i) ? 1 : 0;
  return yes;
}

TEST(SenderRateLimit, ABurstThenTheRate) {
  struct Case {
    const char* what;
    int count;
    milliseconds gap;
    int answered;
  };
  const Case cases[] = {
      {"one message", 1, milliseconds(0), 1},
      {"a burst at once is answered up to its size", 50, milliseconds(0), 10},
      // 2 s of messages every 10 ms: the burst, then 5 a second (the first refill 200 ms in).
      {"a sender over the rate gets the rate", 200, milliseconds(10), 10 + 9},
      {"a sender under the rate is always answered", 30, milliseconds(250), 30},
  };
  for (const Case& c : cases) {
    SenderRateLimit limit = answersOnly(16);
    EXPECT_EQ(answered(limit, ":1.5", c.count, c.gap, t0), c.answered) << c.what;
  }
}

TEST(SenderRateLimit, SendersSpendTheirOwnBudget) {
  SenderRateLimit limit = answersOnly(16);
  EXPECT_EQ(answered(limit, ":1.5", 40, milliseconds(0), t0), 10);
  // Another sender at the same moment still has its whole burst.
  EXPECT_EQ(answered(limit, ":1.6", 40, milliseconds(0), t0), 10);
  // The budget refills: two seconds later the first sender has a full burst again.
  EXPECT_EQ(answered(limit, ":1.5", 40, milliseconds(0), t0 + milliseconds(2000)), 10);
}

TEST(SenderRateLimit, ARefusalSaysWhenTheAnswerIsAffordable) {
  SenderRateLimit limit = answersOnly(16);
  EXPECT_EQ(answered(limit, ":1.5", 10, milliseconds(0), t0), 10);
  const SenderRateLimit::Verdict verdict = limit.spend(":1.5", 0, t0 + milliseconds(50));
  EXPECT_FALSE(verdict.allowed);
  // One answer refills in 200 ms; at that time it is allowed, and not before.
  EXPECT_EQ(verdict.retryAt, t0 + milliseconds(200));
  EXPECT_FALSE(limit.allow(":1.5", verdict.retryAt - milliseconds(1)));
  EXPECT_TRUE(limit.allow(":1.5", verdict.retryAt));
}

TEST(SenderRateLimit, BytesTimesDestinationsAreBudgetedToo) {
  struct Case {
    const char* what;
    size_t first;            // bytes of the answers made at t0, as long as they are allowed
    size_t next;             // bytes of the answer after them
    int allowedAtOnce;       // how many of the first were allowed
    milliseconds nextWaits;  // when the next is affordable
  };
  // 1000 bytes of burst, 100 bytes a second; answers stay far below their own budget.
  const Case cases[] = {
      {"small answers spend the answer budget first", 10, 10, 10, milliseconds(200)},
      {"answers of 400 bytes: two at once, the next when 200 more are back", 400, 400, 2,
       milliseconds(2000)},
      // A full byte budget lets an answer larger than it go, leaving the budget in debt.
      {"one answer over the whole byte budget goes, then the debt is paid", 5000, 10, 1,
       milliseconds(40100)},
  };
  for (const Case& c : cases) {
    SenderRateLimit limit(5, 10, 100, 1000, 16);
    int allowed = 0;
    while (allowed < 100 && limit.spend(":1.5", c.first, t0).allowed) ++allowed;
    EXPECT_EQ(allowed, c.allowedAtOnce) << c.what;
    const SenderRateLimit::Verdict verdict = limit.spend(":1.5", c.next, t0);
    EXPECT_FALSE(verdict.allowed) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(verdict.retryAt - t0), c.nextWaits)
        << c.what;
    EXPECT_TRUE(limit.spend(":1.5", c.next, verdict.retryAt).allowed) << c.what;
    // Another sender is not held up by the first one's answers.
    EXPECT_TRUE(limit.spend(":1.6", c.first, t0).allowed) << c.what;
  }
}

TEST(SenderRateLimit, AFullTableRefusesNewSendersUntilABudgetIsFullAgain) {
  SenderRateLimit limit = answersOnly(2);
  EXPECT_TRUE(limit.allow(":1.1", t0));
  EXPECT_TRUE(limit.allow(":1.2", t0));
  // Both entries are still spending: a third sender is refused and not remembered.
  EXPECT_FALSE(limit.allow(":1.3", t0 + milliseconds(100)));
  // :1.1 spends again, :1.2's budget is full after 200 ms and its entry makes room.
  EXPECT_TRUE(limit.allow(":1.1", t0 + milliseconds(150)));
  EXPECT_TRUE(limit.allow(":1.3", t0 + milliseconds(300)));
  EXPECT_FALSE(limit.allow(":1.4", t0 + milliseconds(310)));
}

TEST(SenderRateLimit, AClockThatGoesBackRefillsNothing) {
  SenderRateLimit limit = answersOnly(16);
  EXPECT_EQ(answered(limit, ":1.5", 10, milliseconds(0), t0 + milliseconds(5000)), 10);
  EXPECT_FALSE(limit.allow(":1.5", t0));
}

}  // namespace
}  // namespace corvelle
