#include "answerscheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace corvelle {
namespace {

using std::chrono::milliseconds;
using Outcome = AnswerScheduler::Outcome;
constexpr double kUnbounded = 1e15;
// Only a hang waits this long.
constexpr milliseconds kPatience(10000);

// Records what it sends. Each answer goes to `destinations` destinations, `perPart` at a
// time, each part costing `partBytes`.
class RecordingSink : public AnswerSink {
 public:
  RecordingSink(size_t destinations = 1, size_t perPart = 1, size_t partBytes = 0)
      : destinations_(destinations), perPart_(perPart), partBytes_(partBytes) {}

  size_t answerCost(const Answer&) override { return partBytes_; }
  bool sendAnswer(Answer& answer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t part = 0;
    while (part < perPart_ && answer.answered.size() < destinations_) {
      answer.answered.push_back("d" + std::to_string(answer.answered.size()));
      ++part;
    }
    sent_.push_back(answer);
    changed_.notify_all();
    return answer.answered.size() >= destinations_;
  }
  // Waits until `count` parts were sent; false after kPatience.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return sent_.size() >= count; });
  }
  std::vector<Answer> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  const size_t destinations_;
  const size_t perPart_;
  const size_t partBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> sent_;
};

Answer answer(int kind, const std::string& version) {
  return Answer{kind, "RSTN", version, ":1.5", {}};
}

TEST(AnswerScheduler, OverTheBudgetOneAnswerWaitsAndLaterRequestsJoinIt) {
  RecordingSink sink;
  SenderRateLimit budget(5, 2, kUnbounded, kUnbounded, 16);
  AnswerScheduler scheduler(sink, budget);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 10; ++i)
    outcomes.push_back(scheduler.request(":1.5", answer(0, std::to_string(i))));
  EXPECT_EQ(outcomes, (std::vector<Outcome>{
                          Outcome::kSent, Outcome::kSent, Outcome::kDeferred, Outcome::kCoalesced,
                          Outcome::kCoalesced, Outcome::kCoalesced, Outcome::kCoalesced,
                          Outcome::kCoalesced, Outcome::kCoalesced, Outcome::kCoalesced}));
  // Another kind of request of the same sender waits on its own.
  EXPECT_EQ(scheduler.request(":1.5", answer(1, "x")), Outcome::kDeferred);
  // Another sender is answered at once.
  EXPECT_EQ(scheduler.request(":1.6", answer(0, "y")), Outcome::kSent);
  ASSERT_TRUE(sink.waitFor(5));
  const std::vector<Answer> sent = sink.sent();
  // The deferred answers go to where the latest request asked.
  std::vector<std::string> versions;
  for (const Answer& a : sent) versions.push_back(a.appVersion);
  EXPECT_EQ(versions.size(), 5u);
  EXPECT_EQ(std::count(versions.begin(), versions.end(), "9"), 1);
  EXPECT_EQ(std::count(versions.begin(), versions.end(), "x"), 1);
  EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(AnswerScheduler, AnAnswerToManyDestinationsGoesInPartsEachWithinTheBudget) {
  // Three parts of 1000 bytes; 10000 bytes a second after a burst of 1000.
  RecordingSink sink(6, 2, 1000);
  SenderRateLimit budget(kUnbounded, kUnbounded, 10000, 1000, 16);
  AnswerScheduler scheduler(sink, budget);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(scheduler.request(":1.5", answer(0, "1")), Outcome::kSent);
  EXPECT_EQ(sink.sent().size(), 1u) << "the first part at once";
  // A request meanwhile does not answer the destinations already answered again.
  EXPECT_EQ(scheduler.request(":1.5", answer(0, "1")), Outcome::kCoalesced);
  ASSERT_TRUE(sink.waitFor(3));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, milliseconds(190)) << "two more parts, 100 ms of budget each";
  EXPECT_EQ(sink.sent().back().answered.size(), 6u);
  EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(AnswerScheduler, ClearAndStopDropWhatWaitsAndNothingIsSentAfterwards) {
  for (const bool stop : {false, true}) {
    RecordingSink sink;
    SenderRateLimit budget(1, 1, kUnbounded, kUnbounded, 16);
    AnswerScheduler scheduler(sink, budget);
    EXPECT_EQ(scheduler.request(":1.5", answer(0, "1")), Outcome::kSent);
    EXPECT_EQ(scheduler.request(":1.5", answer(0, "2")), Outcome::kDeferred);
    if (stop) {
      scheduler.stop();
      scheduler.stop();
      EXPECT_EQ(scheduler.request(":1.6", answer(0, "3")), Outcome::kDropped);
    } else {
      scheduler.clear();
    }
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_EQ(sink.sent().size(), 1u);
  }
}

TEST(AnswerScheduler, TheTableOfWaitingAnswersIsBounded) {
  RecordingSink sink;
  // A budget that refills only after 100 s: nothing becomes due while the table fills.
  SenderRateLimit budget(0.01, 1, kUnbounded, kUnbounded, 2 * AnswerScheduler::kMaxPending);
  AnswerScheduler scheduler(sink, budget);
  size_t dropped = 0;
  for (size_t i = 0; i < AnswerScheduler::kMaxPending + 10; ++i) {
    const std::string sender = ":1." + std::to_string(i);
    scheduler.request(sender, answer(0, "1"));
    dropped += scheduler.request(sender, answer(0, "1")) == Outcome::kDropped ? 1 : 0;
  }
  EXPECT_EQ(scheduler.pending(), AnswerScheduler::kMaxPending);
  EXPECT_EQ(dropped, 10u);
}

}  // namespace
}  // namespace corvelle
