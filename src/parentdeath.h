// Lets a process learn that the process that started it has ended, without looking: the
// kernel sends it a signal of its choice then (Linux). A service started by npm, npx or
// a shell script stops with them, not only with its own pid.
//
// Threads: any script thread; the setting belongs to the process.
#ifndef CORVELLE_PARENTDEATH_H
#define CORVELLE_PARENTDEATH_H

#include <napi.h>

namespace corvelle {

// Adds `signalOnParentExit(signal)` to the module's exports: asks for `signal` (a number)
// when the parent ends and returns the parent's pid as it is now (so the caller can tell
// whether it ended before the request), or -1 where the system has no such signal.
void defineParentDeath(Napi::Env env, Napi::Object exports);

}  // namespace corvelle

#endif  // CORVELLE_PARENTDEATH_H
