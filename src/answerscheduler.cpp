#include "answerscheduler.h"

#include <system_error>

namespace corvelle {

namespace {

// How long a wait lasts before it looks again (every wait is also woken when it is due).
constexpr std::chrono::seconds kIdleWait{1};

}  // namespace

size_t AnswerScheduler::textBytes(const Key& key, const Answer& answer) {
  size_t bytes = key.first.size() + answer.appId.size() + answer.appVersion.size();
  for (const std::string& id : answer.answered) bytes += id.size();
  return bytes;
}

AnswerScheduler::Outcome AnswerScheduler::request(const std::string& sender, Answer answer) {
  Key key(sender, answer.kind);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return Outcome::kDropped;
    auto entry = pending_.find(key);
    if (entry != pending_.end()) {
      // Answered once, when the pending answer goes, to where the latest request asked;
      // destinations that a part of it already reached are not answered twice.
      Answer& held = entry->second.answer;
      pendingTextBytes_ -= textBytes(key, held);
      if (held.appId == answer.appId && held.appVersion == answer.appVersion) {
        answer.answered = std::move(held.answered);
      }
      held = std::move(answer);
      pendingTextBytes_ += textBytes(key, held);
      return Outcome::kCoalesced;
    }
  }
  SenderRateLimit::Verdict verdict = budget_.spend(sender, sink_.answerCost(answer), Clock::now());
  if (verdict.allowed) {
    if (sink_.sendAnswer(answer)) return Outcome::kSent;
    // The rest goes in further parts, each when the budget allows it.
    verdict = budget_.spend(sender, sink_.answerCost(answer), Clock::now());
    if (verdict.allowed) verdict.retryAt = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return Outcome::kDropped;
    holdLocked(key, std::move(answer), verdict.retryAt, verdict.allowed);
    return Outcome::kSent;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return Outcome::kDropped;
  return holdLocked(key, std::move(answer), verdict.retryAt);
}

AnswerScheduler::Outcome AnswerScheduler::holdLocked(const Key& key, Answer&& answer,
                                                     Clock::time_point due, bool spent) {
  auto entry = pending_.find(key);
  if (entry != pending_.end()) {
    // A request came while this answer was out of the table: the pending one is newer.
    return Outcome::kCoalesced;
  }
  const size_t bytes = textBytes(key, answer);
  if (!deferring_ || pending_.size() >= kMaxPending ||
      pendingTextBytes_ + bytes > kMaxPendingTextBytes) {
    return Outcome::kDropped;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&AnswerScheduler::run, this);
    } catch (const std::system_error&) {
      return Outcome::kDropped;  // no thread to send it later
    }
  }
  pending_.emplace(key, Pending{std::move(answer), due, spent});
  byDue_.emplace(due, key);
  pendingTextBytes_ += bytes;
  wake_.notify_all();
  return Outcome::kDeferred;
}

AnswerScheduler::Pending AnswerScheduler::takeLocked(std::map<Key, Pending>::iterator entry) {
  auto range = byDue_.equal_range(entry->second.due);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == entry->first) {
      byDue_.erase(it);
      break;
    }
  }
  pendingTextBytes_ -= textBytes(entry->first, entry->second.answer);
  Pending taken = std::move(entry->second);
  pending_.erase(entry);
  return taken;
}

void AnswerScheduler::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (byDue_.empty()) {
      // Timed waits only: the untimed one needs a newer C++ runtime than the package's.
      wake_.wait_for(lock, kIdleWait);
      continue;
    }
    const Clock::time_point due = byDue_.begin()->first;
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    const Key key = byDue_.begin()->second;
    Pending taken = takeLocked(pending_.find(key));
    Answer answer = std::move(taken.answer);
    sending_ = true;
    lock.unlock();
    // Held again (at `verdict.retryAt`, already paid for when `verdict.allowed`) unless done.
    bool done = true;
    SenderRateLimit::Verdict verdict{taken.spent, Clock::now()};
    try {
      if (!taken.spent) verdict = budget_.spend(key.first, sink_.answerCost(answer), Clock::now());
      if (verdict.allowed) {
        done = sink_.sendAnswer(answer);
        if (!done) verdict = budget_.spend(key.first, sink_.answerCost(answer), Clock::now());
      } else {
        done = false;  // spent meanwhile by an answer sent at once: wait for the budget again
      }
    } catch (...) {
      done = true;  // the sink reports its own failures; this answer is over
    }
    lock.lock();
    sending_ = false;
    idle_.notify_all();
    if (!done && !stopped_ && !cleared_) {
      holdLocked(key, std::move(answer), verdict.allowed ? Clock::now() : verdict.retryAt,
                 verdict.allowed);
    }
    cleared_ = false;
  }
}

void AnswerScheduler::clear() {
  std::unique_lock<std::mutex> lock(mutex_);
  pending_.clear();
  byDue_.clear();
  pendingTextBytes_ = 0;
  // An answer being sent right now goes out; none after this returns.
  if (sending_) cleared_ = true;
  while (sending_) idle_.wait_for(lock, kIdleWait);
}

void AnswerScheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    pending_.clear();
    byDue_.clear();
    pendingTextBytes_ = 0;
    wake_.notify_all();
  }
  // No thread is started once stopped_ is set, so thread_ no longer changes.
  if (thread_.joinable()) thread_.join();
}

void AnswerScheduler::setDeferring(bool deferring) {
  std::lock_guard<std::mutex> lock(mutex_);
  deferring_ = deferring;
}

size_t AnswerScheduler::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace corvelle
