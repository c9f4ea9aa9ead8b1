'use strict';
// Which bus to use, whether it is there, and the per-user private bus.
//
// `corvelle start` and the other `corvelle` commands find the same bus by the same rule:
//   1. an address given on the command line (--bus);
//   2. OSTREL_BUS_ADDRESS, the messaging library's own variable;
//   3. the session bus, when one answers;
//   4. the per-user private bus that `corvelle start` runs at a fixed socket path.
// The rule, the one check of an address and what "answers" means are the messaging
// library's (lib/busrule.js hands them over). Whatever is chosen is handed to the
// messaging library (handBusAddress in lib/helpers.js) before an adapter is made, so the
// library connects to the bus this rule picked and to no other.
//
// The per-user private bus's life is lib/privatebus.js; its functions are handed on
// from here.

const busrule = require('./busrule');
const { listParticipants } = require('./busview');
const privatebus = require('./privatebus');

const { ADDRESS_VARIABLE, BusAddressError } = busrule;
const { PARTICIPANT_PREFIX } = privatebus;

// 'reachable' when the bus answers, 'unreachable' when it does not (or is not the user's
// own: `foreign`), 'unknown' when no transport can be tried from here; `look` is the
// library's own word for it. Answers within timeoutMs per transport, off the script
// thread. `own`: { dir, socketPath } of a bus that must be the user's own.
async function probeAddress(address, timeoutMs = 1500, own = undefined) {
  const result = await busrule.probe(address, timeoutMs, own);
  const state = result.state === 'answers' ? 'reachable'
    : result.state === 'untried' ? 'unknown' : 'unreachable';
  return {
    state, look: result.state, reason: result.reason || undefined,
    foreign: result.state === 'foreign', serverPid: result.serverPid,
  };
}

// { dir, socketPath } when the choice must be the user's own.
function ownOf(choice) {
  return choice.socketPath ? { dir: choice.dir, socketPath: choice.socketPath } : undefined;
}

// Applies the package's one rule. The result names where the address came from ('--bus'
// for the option) and `because` why it was taken; `state` is the look's answer for it,
// with its `reason` when it does not answer, and `elsewhere` when the private bus is not
// there but one of this user's runs where another XDG_RUNTIME_DIR or TMPDIR puts it.
// Throws BusAddressError for an address that is not a usable one.
async function resolveBus({ option, env = process.env, timeoutMs } = {}) {
  const { reason: because, ...choice } =
    await busrule.chooseBus({ address: option, optionName: '--bus' }, env);
  const source = choice.source === 'option' ? '--bus' : choice.source;
  const where = source === 'private bus' || source === 'session bus' ? '' : ` (from ${source})`;
  const { valid, reason: invalid } = busrule.checkAddress(choice.address);
  if (!valid) {
    throw new BusAddressError(`not a usable D-Bus address${where}: "${choice.address}": ${invalid}`);
  }
  const look = await probeAddress(choice.address, timeoutMs, ownOf(choice));
  const resolved = { ...choice, source, because, ...look };
  if (source === 'private bus' && look.state !== 'reachable' && !look.foreign) {
    const elsewhere = await busrule.otherPrivateBus(env, choice.socketPath);
    if (elsewhere) resolved.elsewhere = elsewhere;
  }
  return resolved;
}

// One line that says why a resolved bus cannot be used, and what to do.
function unreachableMessage(bus) {
  if (bus.foreign) return bus.reason;
  const why = bus.reason ? ` (${bus.reason})` : '';
  if (bus.source === 'private bus') {
    const todo = bus.elsewhere ? bus.elsewhere : 'run `corvelle start`, or pass --bus <address>';
    return `no bus to join: no ${ADDRESS_VARIABLE}, no session bus, and no private bus at ` +
      `${bus.socketPath}${why}; ${todo}`;
  }
  return `the bus at ${bus.address} (from ${bus.source}) does not answer${why}`;
}

// A text as it appears in a participant's bus name: ASCII letters and digits stay,
// every other byte is "_" and two upper-case hex digits (docs/protocol.md).
function nameText(text) {
  return [...Buffer.from(String(text), 'utf8')].map((byte) => {
    const c = String.fromCharCode(byte);
    return /[A-Za-z0-9]/.test(c) ? c : `_${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('');
}

// The messaging participants on the bus, as [{ name, pid }] (pid null when the daemon
// does not say). `appId` keeps only that application's participants (and those whose
// name does not tell: the short form `L.` and the fallback form `L<token>.` of a
// participant whose name was taken). Rejects when the bus does not answer.
async function participants(address, { appId } = {}) {
  const wanted = appId === undefined ? [PARTICIPANT_PREFIX]
    : [`${PARTICIPANT_PREFIX}a${nameText(appId)}.`, `${PARTICIPANT_PREFIX}L`];
  const listed = await listParticipants(address, PARTICIPANT_PREFIX);
  return listed.filter(({ name }) => wanted.some((prefix) => name.startsWith(prefix)));
}

module.exports = {
  ADDRESS_VARIABLE, BusAddressError, ...privatebus,
  probeAddress, resolveBus, unreachableMessage,
  participants, PARTICIPANT_PREFIX, nameText,
};
