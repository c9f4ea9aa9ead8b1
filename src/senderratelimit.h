// How many announcements and requests an adapter answers per sender, and how many bytes
// those answers put on the bus.
//
// Every host announcement and every client request is answered with a message to each
// endpoint of the sender's application (and version). A sender that repeats itself as
// fast as it can would otherwise make the adapter, and the bus, carry that many answers
// for each of its messages, and starve everyone else of both. The rule: each sender has
// two budgets that refill with time: `burst` answers, refilled at `perSecond` answers a
// second, and `byteBurst` bytes, refilled at `bytesPerSecond`, where an answer costs its
// size times the number of its destinations. An answer is allowed when one answer is
// left and the bytes it costs are there (an answer larger than `byteBurst` needs a full
// byte budget and leaves it in debt, so that no size is never answered). When an answer
// is not allowed, the caller learns when it will be; the adapter then answers later
// instead of dropping the request (see AnswerScheduler). A host or a client sends one
// message and is answered at once; only a sender over the rate waits.
//
// Senders are told apart by their endpoint id (the bus assigns it; a sender cannot
// choose another's). The table of senders is bounded: senders whose budgets are full
// again are dropped when room is needed, and while every entry is still spending, a new
// sender waits until entries can be dropped (the table cannot grow without end).
//
// Threads: any thread (the messaging library's thread, the adapter's answer thread).
// Locks: `mutex_` guards `senders_`, held only for the update. Ownership: owned by value
// by its adapter.
#ifndef CORVELLE_SENDERRATELIMIT_H
#define CORVELLE_SENDERRATELIMIT_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvelle {

class SenderRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The answer was spent (`allowed`), or it will be affordable at `retryAt`.
  struct Verdict {
    bool allowed;
    Clock::time_point retryAt;
  };

  SenderRateLimit(double perSecond, double burst, double bytesPerSecond, double byteBurst,
                  size_t maxSenders)
      : perSecond_(perSecond),
        burst_(burst),
        bytesPerSecond_(bytesPerSecond),
        byteBurst_(byteBurst),
        maxSenders_(maxSenders) {}

  // Spends one answer of `bytes` (its size times its destinations) from `sender`'s
  // budgets at `now`, when they allow it.
  Verdict spend(const std::string& sender, size_t bytes, Clock::time_point now);
  // The same for an answer whose size does not count.
  bool allow(const std::string& sender, Clock::time_point now) {
    return spend(sender, 0, now).allowed;
  }

 private:
  struct Budget {
    double tokens;
    double bytes;
    Clock::time_point at;
  };
  // `budget` brought forward to `now`.
  void refill(Budget& budget, Clock::time_point now) const;
  bool full(Budget budget, Clock::time_point now) const;

  const double perSecond_;
  const double burst_;
  const double bytesPerSecond_;
  const double byteBurst_;
  const size_t maxSenders_;
  std::mutex mutex_;
  std::unordered_map<std::string, Budget> senders_;  // guarded by mutex_
};

}  // namespace corvelle

#endif  // CORVELLE_SENDERRATELIMIT_H
