'use strict';
// Which bus to join, what "a bus answers" means, and whether a bus is the user's own: the
// messaging library's one implementation (ostrel/dbus/busrule.cpp, busaddress.cpp,
// busowner.cpp), reached through the module's `busRule` object. Its looks at a bus run
// off the script thread and answer with a Promise. The module, its helpers, the command
// and the service all go through here:
//   1. an address given by the caller (--bus on the command line, `address` in the API);
//   2. OSTREL_BUS_ADDRESS, the messaging library's own variable;
//   3. the session bus, when it answers: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
//      in XDG_RUNTIME_DIR (used only when it is the user's own);
//   4. the per-user private bus that `corvelle start` runs: $XDG_RUNTIME_DIR/corvelle/bus,
//      else $TMPDIR/corvelle-<uid>/bus ($TMPDIR unset: /tmp), used only when its folder,
//      its socket and its server are the user's own.
// Steps 1, 2 and 4 are taken whether or not that bus is up; only the session bus is
// skipped when it does not answer, as a desktop session's variables often outlive it.
// Addresses named in 1 and 2 (and DBUS_SESSION_BUS_ADDRESS) are taken as given.

const ADDRESS_VARIABLE = 'OSTREL_BUS_ADDRESS';

class BusAddressError extends Error {}

let loaded;

// The library's rule as the module hands it over.
function rule() {
  if (!loaded) {
    const { busRule } = require('./binding').load().binding;
    if (!busRule) {
      throw new Error('this build of the module has no D-Bus library, so no bus rule ' +
        '(it is built on Linux with libsystemd)');
    }
    loaded = busRule;
  }
  return loaded;
}

// The one verdict on an address: { valid, reason }.
function checkAddress(address) {
  return rule().checkAddress(String(address));
}

function nonEmpty(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

// The variables the rule reads, as texts (the library reads nothing else).
function ruleEnv(env) {
  const copy = {};
  for (const name of [ADDRESS_VARIABLE, 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'TMPDIR']) {
    if (typeof env[name] === 'string') copy[name] = env[name];
  }
  return copy;
}

// Applies the rule. Resolves with { address, source, reason }, and for a bus found at a
// socket path by the rule itself `dir` and `socketPath` (which must be the user's own),
// and `refused` when a session bus was passed over as not the user's own. `source` is
// 'option', 'OSTREL_BUS_ADDRESS', 'session bus' or 'private bus'; `reason` says in words
// why this bus was taken; `optionName` names the option in that text (such as '--bus').
async function chooseBus({ address, optionName = 'address' } = {}, env = process.env) {
  const given = nonEmpty(address);
  if (given) return { address: given, source: 'option', reason: `given with ${optionName}` };
  return rule().choose(ruleEnv(env));
}

// One look at the bus at `address`, within `timeoutMs` per transport: { state, reason,
// serverPid?, serverUid? }. state: 'answers' (a server replied to the opening of the
// D-Bus authentication), 'no bus', 'silent' (accepts but does not answer as a D-Bus
// server), 'invalid', 'foreign' (not the user's own; only with `own`) or 'untried' (no
// transport that can be tried from here). `own`: { dir, socketPath } of a bus the rule
// found by itself.
function probe(address, timeoutMs = rule().sessionProbeMs, own = undefined) {
  return rule().probe(String(address), timeoutMs, own);
}

// The words that point at a private bus of this user under another XDG_RUNTIME_DIR or
// TMPDIR, or '' when none answers.
function otherPrivateBus(env, socketPath, timeoutMs = 500) {
  return rule().otherPrivateBus(ruleEnv(env), socketPath, timeoutMs);
}

module.exports = {
  ADDRESS_VARIABLE, BusAddressError, rule,
  chooseBus, checkAddress, probe, otherPrivateBus,
};
