// Keeps the event loop of one script environment alive while it is held and referenced,
// as an active Node handle does (ref()/unref()).
//
// Made of a thread-safe function that is never called: while it exists and is
// referenced, the host keeps the loop running. The host may end it first, when the
// environment ends; its finaliser then tells the hold, which is released from then on.
//
// Threads: every method runs on the script thread of the environment it was made for;
// so does the finaliser. Ownership: owns its thread count on the function; the small
// record shared with the finaliser belongs to the finaliser.
#ifndef CORVELLE_LOOPHOLD_H
#define CORVELLE_LOOPHOLD_H

#include <node_api.h>

namespace corvelle {

class LoopHold {
 public:
  explicit LoopHold(napi_env env) : env_(env) {}
  ~LoopHold() { release(); }

  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;

  // Holds the loop alive (`active`) or not. False when the host refused to make the
  // function; the loop is then not held.
  bool set(bool active);
  // Lets go of the loop for good (until set(true) again).
  void release();

 private:
  struct Shared;
  static void finalize(napi_env env, void* data, void* hint);

  napi_env env_;
  Shared* shared_ = nullptr;  // while a function exists
  bool referenced_ = false;
};

}  // namespace corvelle

#endif  // CORVELLE_LOOPHOLD_H
