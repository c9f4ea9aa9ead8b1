'use strict';
// The child process of findService: joins the bus at argv[2] as a client, asks the
// developer-tools service once and prints its answer as one JSON line. Only an answer from
// the application id argv[4] counts: any participant may send server information, and
// the first to arrive is not necessarily the service's. Exits 0 after the answer, 3 when
// none came within argv[3] ms. It ends with its parent: a caller killed with SIGKILL does
// not leave it on the bus until its time-out.
// The parent as early as possible: one that ends before the request below is seen there.
const parent = process.ppid;
const { OstrelAdapter, setBusAddress, signalOnParentExit } = require('./binding').load().binding;
const { version } = require('../package.json');

// The kernel ends this process when its parent ends, also while the constructor blocks.
const parentNow = signalOnParentExit(require('node:os').constants.signals.SIGTERM);
if (parentNow >= 0 && parentNow !== parent) process.exit(3);

const [address, timeoutText, serviceAppId] = process.argv.slice(2);
setBusAddress(address);
setTimeout(() => process.exit(3), Number(timeoutText) || 0);
const adapter = new OstrelAdapter('corvelle-cli', version);
adapter.getServicePort((type, payload, appId, appVersion, sender) => {
  if (appId !== serviceAppId) return;
  adapter.disconnect();
  process.stdout.write(`${JSON.stringify({ type, payload, appId, appVersion, sender })}\n`,
    () => process.exit(0));
});
