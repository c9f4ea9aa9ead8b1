// When an adapter answers announcements and requests: at once while the sender's budget
// allows it (see SenderRateLimit), later otherwise, never not at all.
//
// A request over its sender's budget is kept as a pending answer, one per sender and
// kind of request: a sender that asks again while its answer is pending is answered
// once, with the addressing of its latest request. A thread of the scheduler's own sends
// each pending answer when its sender's budget allows it again, in the order they become
// due, so that one sender's waiting answers never hold up another's. The budget counts
// each answer's bytes times its destinations, so a sender whose answers are large is
// answered less often, and what one sender can make the adapter put on the bus in a
// second stays bounded.
//
// Pending answers are bounded (kMaxPending entries, kMaxPendingTextBytes of their texts);
// a request that finds the table full is not answered and counted in a diagnostic line.
//
// Threads: request runs on the messaging library's thread (the answer it can send at
// once is sent there); the answer thread sends the deferred ones; clear and stop run on
// the script thread. Locks: `mutex_` guards the pending table and the thread's state; it
// is never held while an answer is measured or sent. Ownership: owned by value by its
// adapter, whose AnswerSink it calls; stop() joins the thread, after which the sink is
// never called again, so the adapter stops it before it goes.
#ifndef CORVELLE_ANSWERSCHEDULER_H
#define CORVELLE_ANSWERSCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "senderratelimit.h"

namespace corvelle {

// One answer to make: to the application (and version) a request named, for a kind of
// request (an index the sink gives meaning to). An answer to many destinations may go in
// parts (see AnswerSink), the requester's own endpoint first; `answered` names the
// destinations a part already reached.
struct Answer {
  int kind = 0;
  std::string appId;
  std::string appVersion;
  std::string requester;
  std::vector<std::string> answered;
};

// What measures and sends answers for the scheduler (the adapter). An answer whose size
// times destinations is large goes in parts, a few destinations at a time, so that one
// sender's answer never puts more than a part before another sender's. Any thread.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // What the next part of `answer` would put on the bus: its size times its destinations.
  virtual size_t answerCost(const Answer& answer) = 0;
  // Sends the next part; true when the answer is complete, false when destinations are
  // left (they are added to `answer.answered`).
  virtual bool sendAnswer(Answer& answer) = 0;
};

class AnswerScheduler {
 public:
  using Clock = SenderRateLimit::Clock;

  static constexpr size_t kMaxPending = 4096;
  static constexpr size_t kMaxPendingTextBytes = 1u << 20;

  AnswerScheduler(AnswerSink& sink, SenderRateLimit& budget) : sink_(sink), budget_(budget) {}
  ~AnswerScheduler() { stop(); }

  AnswerScheduler(const AnswerScheduler&) = delete;
  AnswerScheduler& operator=(const AnswerScheduler&) = delete;

  enum class Outcome { kSent, kDeferred, kCoalesced, kDropped };
  // A request from `sender`: answered now when its budget allows and nothing of its kind
  // is pending, else pending (kDeferred, or kCoalesced into the one already pending),
  // or kDropped when the table is full or the scheduler stopped.
  Outcome request(const std::string& sender, Answer answer);
  // Drops every pending answer (the adapter stopped listening).
  void clear();
  // Drops every pending answer and ends the answer thread; requests are then dropped.
  // Idempotent. Not on the answer thread.
  void stop();
  // How many answers are pending.
  size_t pending();
  // Whether answers over the budget wait (the default) or are dropped: a harness that
  // checks every send as the answer to a message cannot follow the answer thread.
  void setDeferring(bool deferring);

 private:
  using Key = std::pair<std::string, int>;  // sender, kind
  struct Pending {
    Answer answer;
    Clock::time_point due;
    bool spent;  // its next part is paid for already
  };

  void run();
  // Puts `answer` in the table, due at `due` (its next part paid for when `spent`), unless
  // `key` has an entry already (mutex_ held).
  Outcome holdLocked(const Key& key, Answer&& answer, Clock::time_point due, bool spent = false);
  // Takes `entry` out of the table (mutex_ held).
  Pending takeLocked(std::map<Key, Pending>::iterator entry);
  static size_t textBytes(const Key& key, const Answer& answer);

  AnswerSink& sink_;
  SenderRateLimit& budget_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;                 // the answer thread finished a send
  std::map<Key, Pending> pending_;               // guarded by mutex_
  std::multimap<Clock::time_point, Key> byDue_;  // guarded by mutex_: pending_ by due time
  size_t pendingTextBytes_ = 0;                  // guarded by mutex_
  bool stopped_ = false;                         // guarded by mutex_
  bool sending_ = false;   // guarded by mutex_: the answer thread is sending one
  bool cleared_ = false;   // guarded by mutex_: cleared while it was
  bool deferring_ = true;  // guarded by mutex_
  std::thread thread_;     // started under mutex_ at the first deferral; joined by stop()
};

}  // namespace corvelle

#endif  // CORVELLE_ANSWERSCHEDULER_H
