'use strict';
// Whether a developer-tools service already answers on a bus. `corvelle start` does not
// become a second one: hosts and clients would be answered by either, at random.

const { participants } = require('./bus');
const { findService, SERVICE_APP_ID } = require('./helpers');
const { printable } = require('./printable');

const ASK_MS = 2000;

// Resolves with the answer of a service already on the bus at `address`, or null when
// none answers. Only a participant of the service's application can be one, so a bus
// without one is not asked (which would cost the whole wait).
async function findRunningService(address) {
  try {
    if ((await participants(address, { appId: SERVICE_APP_ID })).length === 0) return null;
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
  const who = `${SERVICE_APP_ID} ${printable(answer.appVersion)} (${answer.sender})`;
  return `a developer-tools service already answers on ${address}: ${who}` +
    `${facts.length > 0 ? `, ${facts.join(', ')}` : ''}; stop it first, or use it ` +
    '(`corvelle service` prints its details)';
}

module.exports = { findRunningService, describeRunningService };
