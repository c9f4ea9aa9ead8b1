// The messaging library's bus rule, address check and checks of whose bus it is
// (ostrel/dbus/busrule.h, busaddress.h, busowner.h), handed to script as the module's
// `busRule` object. What may wait (a look at a bus, the lock of the private bus's folder)
// runs as asynchronous work on libuv's thread pool and answers with a Promise, so the
// event loop never waits for a bus; the checks of an address and of a folder are quick
// and answer at once.
//
// Threads: every function is called on a script thread; the work of a Promise runs on a
// pool thread with copies of its arguments (the environment is copied on the script
// thread, never read from the process's environment there) and settles on the script
// thread. A lock object owns its descriptor through a shared pointer, released by
// release() or by its finaliser.
#ifndef CORVELLE_BUSRULEWORK_H
#define CORVELLE_BUSRULEWORK_H

#include <napi.h>

namespace corvelle {

// Adds `busRule` to the module's exports (absent where the D-Bus library is not built).
void defineBusRule(Napi::Env env, Napi::Object exports);

}  // namespace corvelle

#endif  // CORVELLE_BUSRULEWORK_H
