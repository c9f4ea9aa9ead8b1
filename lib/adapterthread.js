'use strict';
// The service's OstrelAdapter on a worker thread of its own.
//
// Ending that thread gives the adapter's hold on the messaging library back (the
// module's environment cleanup), so the library has left the bus before the service
// stops a private bus of its own: an orderly stop is not reported as a lost bus. The
// constructor, which blocks until it has joined, does not hold up the HTTP endpoint or
// the signals meanwhile.
//
// The worker follows the library's own state through the module's watchConnection (the
// library's refresh callbacks: its connection lost or back, participants joined or left)
// and tells the main thread only what changed; nothing is polled, so an idle service does
// not wake up.
//
// Threads: the worker runs the adapter and nothing else; the main thread talks to it by
// messages only. The worker owns the adapter; the main thread owns the Worker.

const v8 = require('node:v8');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

// A moment for the goodbye to leave before the thread ends.
const GOODBYE_MS = 100;
// How long an orderly stop may take before the thread is ended by force.
const STOP_LIMIT_MS = 5000;

function runAdapter() {
  const { loadAddon } = require('./addon');
  const { appId, appVersion } = workerData;
  const { OstrelAdapter, watchConnection } = loadAddon();
  const adapter = new OstrelAdapter(appId, appVersion);
  let apps = adapter.getAppsList();
  parentPort.postMessage({ joined: true, apps });
  let state = null;
  let stopWatch = () => {};
  try {
    stopWatch = watchConnection((ready, self) => {
      if (state?.ready !== ready || state?.self !== self) {
        state = { ready, self };
        parentPort.postMessage({ state });
      }
      const now = adapter.getAppsList();
      if (now.join('\n') !== apps.join('\n')) {
        apps = now;
        parentPort.postMessage({ apps });
      }
    });
  } catch (err) {
    // The adapter did not join a bus: there is no connection to follow.
    parentPort.postMessage({ state: { ready: false, self: '', why: err.message } });
  }
  parentPort.on('message', (message) => {
    if (message.op === 'details') {
      adapter.setServerDetails(message.started, message.payload);
    } else if (message.op === 'stop') {
      stopWatch();
      adapter.setServerDetails(false, message.payload);
      adapter.disconnect();
      parentPort.postMessage({ ended: true });
      setTimeout(() => process.exit(0), GOODBYE_MS);
    }
  });
}

if (!isMainThread && workerData?.corvelleAdapter === true) runAdapter();

// Starts the thread and resolves once its adapter has joined the bus, with
//   apps()               the host applications as last seen (updated as they change),
//   state()              the library's connection as last seen: { ready, self } (its
//                        own endpoint id), null until the first report,
//   setServerDetails(started, payload),
//   stop(payload)        announces the end, disconnects, and resolves once the thread
//                        has ended (ended by force after STOP_LIMIT_MS),
//   terminate()          ends the thread at once.
// onApps(list, before) is called when the list changes, onState(state, before) when the
// connection does, onExit(code) when the thread ends other than by stop().
function startAdapterThread({
  appId, appVersion, onApps = () => {}, onState = () => {}, onExit = () => {},
}) {
  // V8's memory reducer wakes the helper threads of a worker's heap several times a
  // second for as long as the worker lives, also when it does nothing; the service's heap
  // is small and is collected as usual without it. Read when the worker's heap is made.
  v8.setFlagsFromString('--no-memory-reducer');
  const worker = new Worker(__filename, { workerData: { corvelleAdapter: true, appId, appVersion } });
  let apps = [];
  let state = null;
  let stopping = false;
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let joined = false;
    worker.once('error', (err) => {
      if (!joined) reject(err);
    });
    exited.then((code) => {
      if (!joined) reject(new Error(`the adapter's thread ended before joining (exit ${code})`));
      else if (!stopping) onExit(code);
    });
    worker.on('message', (message) => {
      if (message.apps) {
        const before = apps;
        apps = message.apps;
        if (joined && !message.joined) onApps(apps, before);
      }
      if (message.state) {
        const before = state;
        state = message.state;
        onState(state, before);
      }
      if (message.joined) {
        joined = true;
        resolve({
          apps: () => apps,
          state: () => state,
          setServerDetails(started, payload) {
            if (!stopping) worker.postMessage({ op: 'details', started, payload });
          },
          async stop(payload) {
            stopping = true;
            worker.postMessage({ op: 'stop', payload });
            const limit = setTimeout(() => worker.terminate(), STOP_LIMIT_MS);
            await exited;
            clearTimeout(limit);
          },
          terminate() {
            stopping = true;
            return worker.terminate();
          },
        });
      }
    });
  });
}

module.exports = { startAdapterThread };
