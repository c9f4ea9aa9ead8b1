// Tells script when the messaging library's view of the bus changes: the connection lost
// or back, participants joined or left. It rides on the library's endpoint refresh
// callbacks, which the library runs after each of those, so a service can follow its own
// connection without asking the bus anything and without waking up while nothing happens.
//
// Script: `watchConnection(callback)` (only while an adapter of the process holds the
// library) returns `stop()`; `callback(ready, self)` runs on the calling script thread
// with the library's IsReady and its own endpoint id, once per burst of refreshes.
//
// Threads: constructed, called back and stopped on one script thread. onRefreshed runs on
// the library's thread and only makes a non-blocking napi_call_threadsafe_function call,
// at most one queued at a time (`queued_`, atomic). The watch holds one count on the
// library's instance from construction until stop(); stop() removes the refresh callback
// first (the library returns only once a call in progress has ended), then gives the
// count back and releases the thread-safe function. The stop function owns the watch: one
// that is collected stops it; an ending environment stops it in its cleanup hook.
#ifndef CORVELLE_CONNECTIONWATCH_H
#define CORVELLE_CONNECTIONWATCH_H

#include <napi.h>

namespace corvelle {

// Adds `watchConnection` to the module's exports.
void defineConnectionWatch(Napi::Env env, Napi::Object exports);

}  // namespace corvelle

#endif  // CORVELLE_CONNECTIONWATCH_H
