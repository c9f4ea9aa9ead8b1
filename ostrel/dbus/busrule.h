// Which bus the library joins when it opens its connection, and what "a bus answers"
// means. This is the one implementation of both: the library uses it, and the module
// hands it to script (src/busrulework.cpp), where the helpers, the command and the
// service use it.
//   1. OSTREL_BUS_ADDRESS when set (the module and its command hand their choice over
//      here; an address given to them comes before it);
//   2. the session bus when it answers: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
//      in XDG_RUNTIME_DIR;
//   3. the per-user private bus that `corvelle start` (the service) runs:
//      $XDG_RUNTIME_DIR/corvelle/bus, else $TMPDIR/corvelle-<uid>/bus ($TMPDIR unset: /tmp).
// The buses the rule finds by itself at a socket path (the socket in XDG_RUNTIME_DIR, the
// private bus) must be the user's own (busowner.h); an address named by a variable is
// taken as given, unless it is one of those two addresses (as when the module hands its
// choice over), whose socket is then checked the same way.
//
// Stateless; the environment and the check of the session bus are passed in, so that the
// rule is the same whichever thread asks. probeBus blocks for at most its time limit per
// transport.
#ifndef OSTREL_DBUS_BUSRULE_H
#define OSTREL_DBUS_BUSRULE_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "busowner.h"

namespace ostrel_dbus {

struct BusChoice {
  std::string address;
  // "OSTREL_BUS_ADDRESS", "session bus" or "private bus".
  std::string source;
  // Why, in words.
  std::string reason;
  // For a bus found at a socket path by the rule itself: the folder and socket that must
  // be the user's own. Empty for an address taken as given.
  OwnSocket own;
  // Set when the session bus was passed over because it is not the user's own: the
  // refusal, in the words of foreignBusText.
  std::string refused;
};

// What a look at a bus found.
enum class BusState {
  kAnswers,  // a server replied to the opening of the D-Bus authentication
  kNoBus,    // no socket, or nothing accepts connections there
  kSilent,   // something accepts but does not answer as a D-Bus server in time
  kInvalid,  // the address is not one this library connects to
  kForeign,  // not the user's own bus (only for a bus with an OwnSocket)
  kUntried,  // no transport that can be tried from here (unixexec, x-machine-*)
};

struct BusProbe {
  BusState state = BusState::kNoBus;
  // Why it does not answer (empty when it does).
  std::string why;
  // The server's process and user, when the transport tells (a Unix socket).
  pid_t serverPid = 0;
  long serverUid = -1;
};

// "answers", "no bus", "silent", "invalid", "foreign", "untried".
const char* busStateName(BusState state);

// Looks at the bus at `address` within `timeoutMs` per transport. With an `own` socket
// whose path is not empty, the address is that socket's and is used only when it is the
// user's (`uid`) own, checked before anything is sent.
BusProbe probeBus(const std::string& address, int timeoutMs, const OwnSocket& own, uid_t uid);

// The value of a variable, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;
// A look at the session bus (probeBus with the rule's time limit).
using SessionCheck = std::function<BusProbe(const std::string& address, const OwnSocket& own)>;

BusChoice chooseBus(const EnvironmentLookup& environment, uid_t uid, const SessionCheck& check);

// The per-user private bus for this environment (step 3 alone, nothing looked at).
BusChoice privateBusChoice(const EnvironmentLookup& environment, uid_t uid);

// The rule applied to this process's environment, user and session bus.
BusChoice chooseBusForProcess();

// When the rule's choice is a private bus that does not answer: a private bus of this
// user that answers where another XDG_RUNTIME_DIR or TMPDIR would put it, with the
// words that say where and how to point at it; empty when there is none.
std::string otherPrivateBusHint(const EnvironmentLookup& environment, uid_t uid,
                                const std::string& chosenSocket, int timeoutMs);

// How long one try at the session bus may take.
constexpr int kSessionProbeMs = 1000;

}  // namespace ostrel_dbus

#endif  // OSTREL_DBUS_BUSRULE_H
