'use strict';
// Whether a developer-tools service already answers on a bus. `corvelle start` does not
// become a second one: hosts and clients would be answered by either, at random.

const busview = require('./busview');
const { findService, SERVICE_APP_ID } = require('./helpers');

// The participant names of the service's application (docs/protocol.md), and the short
// form, which says nothing of the application until asked.
const SERVICE_NAME_PREFIX = `net.corvelle.Ostrel5.P.a${SERVICE_APP_ID}.v`;
const SHORT_NAME_PREFIX = 'net.corvelle.Ostrel5.P.L';
const ASK_MS = 2000;

// Resolves with the answer of a service already on the bus at `address`, or null when
// none answers. Only a participant of the service's application can be one, so a bus
// without one is not asked (which would cost the whole wait).
async function findRunningService(address) {
  try {
    const names = await busview.listParticipants(address, 'net.corvelle.Ostrel5.P.');
    const candidate = ({ name }) => name.startsWith(SERVICE_NAME_PREFIX) ||
      name.startsWith(SHORT_NAME_PREFIX);
    if (!names.some(candidate)) return null;
  } catch {
    // The participants could not be listed: ask anyway.
  }
  try {
    return await findService({ address, timeoutMs: ASK_MS });
  } catch (err) {
    if (err.code === 'ERR_CORVELLE_SERVICE_TIMEOUT') return null;
    throw err;
  }
}

// One line naming a running service by what its details say (pid and port, as this
// package's service announces them) and by its participant.
function describeRunningService(answer, address) {
  let details = {};
  try {
    details = JSON.parse(answer.payload) ?? {};
  } catch {
    // Details of another kind of service: named by its participant only.
  }
  const facts = [];
  if (Number.isInteger(details.pid)) facts.push(`pid ${details.pid}`);
  if (Number.isInteger(details.port)) facts.push(`port ${details.port}`);
  // The version is the peer's own text: its control characters are shown escaped.
  const who = `${SERVICE_APP_ID} ${JSON.stringify(answer.appVersion).slice(1, -1)} (${answer.sender})`;
  return `a developer-tools service already answers on ${address}: ${who}` +
    `${facts.length > 0 ? `, ${facts.join(', ')}` : ''}; stop it first, or use it ` +
    '(`corvelle service` prints its details)';
}

module.exports = { findRunningService, describeRunningService };
