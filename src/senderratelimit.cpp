#include "senderratelimit.h"

#include <algorithm>
#include <iterator>

namespace corvelle {

namespace {

// What is counted as there: a retry at the time the budget said must not fail on a
// rounding error.
constexpr double kSlack = 1e-6;

// A wait of `value` seconds, rounded up to the clock's tick.
SenderRateLimit::Clock::duration seconds(double value) {
  return std::chrono::ceil<SenderRateLimit::Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, value)));
}

}  // namespace

void SenderRateLimit::refill(Budget& budget, Clock::time_point now) const {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - budget.at).count());
  budget.tokens = std::min(burst_, budget.tokens + elapsed * perSecond_);
  budget.bytes = std::min(byteBurst_, budget.bytes + elapsed * bytesPerSecond_);
  budget.at = std::max(budget.at, now);
}

bool SenderRateLimit::full(Budget budget, Clock::time_point now) const {
  refill(budget, now);
  return budget.tokens >= burst_ && budget.bytes >= byteBurst_;
}

SenderRateLimit::Verdict SenderRateLimit::spend(const std::string& sender, size_t bytes,
                                                Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = senders_.find(sender);
  if (found == senders_.end()) {
    if (senders_.size() >= maxSenders_) {
      for (auto it = senders_.begin(); it != senders_.end();) {
        it = full(it->second, now) ? senders_.erase(it) : std::next(it);
      }
      // Every entry is still spending; within the time a burst takes to refill, the
      // oldest of them is full again.
      if (senders_.size() >= maxSenders_) {
        return {false, now + seconds(std::max(burst_ / perSecond_, byteBurst_ / bytesPerSecond_))};
      }
    }
    found = senders_.emplace(sender, Budget{burst_, byteBurst_, now}).first;
  }
  Budget& budget = found->second;
  refill(budget, now);
  const double cost = static_cast<double>(bytes);
  const double needBytes = std::min(cost, byteBurst_);
  if (budget.tokens >= 1.0 - kSlack && budget.bytes >= needBytes - kSlack) {
    budget.tokens -= 1.0;
    budget.bytes -= cost;
    return {true, now};
  }
  const double waitTokens = (1.0 - budget.tokens) / perSecond_;
  const double waitBytes = (needBytes - budget.bytes) / bytesPerSecond_;
  return {false, budget.at + seconds(std::max(waitTokens, waitBytes))};
}

}  // namespace corvelle
