'use strict';
// The developer-tools service: a loopback HTTP endpoint, announced on the bus by an
// OstrelAdapter registered as "QOVR". The adapter answers host applications and clients
// by itself with the details given here; this file says in readable lines what happens.

const fs = require('node:fs');
const http = require('node:http');
const bus = require('./bus');
const { startAdapterThread } = require('./adapterthread');
const { handBusAddress, SERVICE_APP_ID } = require('./helpers');
const { findRunningService, describeRunningService } = require('./runningservice');
const { watchMessages, shortType } = require('./monitor');
const { LineLimit } = require('./linelimit');
const { printable } = require('./printable');
const { out } = require('./stdout');
const { version } = require('../package.json');

// How long a stop that cannot wait waits for the adapter's thread to end.
const LEAVE_LIMIT_MS = 500;
// Pauses between tries at something that failed (the watcher, the private bus): doubled
// after each failure, up to the longest.
const RETRY_FIRST_MS = 1000;
const RETRY_LONGEST_MS = 60000;
// The endpoint's connections: at most this many at once (fewer under a low descriptor
// limit, see connectionCap), and an idle one is closed after IDLE_MS.
const MAX_CONNECTIONS = 64;
const IDLE_MS = 5000;
// How long start() waits for the watcher of the bus's messages to begin.
const WATCH_START_LIMIT_MS = 3000;
// The most characters of one text from the bus that a log line shows.
const TEXT_LIMIT = 200;

function timestamp() {
  return new Date().toTimeString().slice(0, 8);
}

function defaultLog(line) {
  out(`${timestamp()} ${line}`);
}

// A text from the bus as a log line shows it: escaped, and cut when it is long.
function shown(text) {
  const value = String(text);
  const cut = value.length > TEXT_LIMIT ? `${value.slice(0, TEXT_LIMIT)}… (${value.length} characters)` : value;
  return printable(cut);
}

// The soft limit of open descriptors of this process (Linux), else null.
function descriptorLimit() {
  try {
    const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n')
      .find((l) => l.startsWith('Max open files'));
    const soft = Number(line.split(/\s{2,}/)[1]);
    return Number.isFinite(soft) ? soft : null;
  } catch {
    return null;
  }
}

// How many endpoint connections may be open at once: well below the descriptor limit, so
// that connections held open by others never take the descriptors the service needs for
// its bus, its watcher and its private bus.
function connectionCap(limit = descriptorLimit()) {
  if (limit === null) return MAX_CONNECTIONS;
  return Math.max(2, Math.min(MAX_CONNECTIONS, Math.floor(limit / 8)));
}

// The Host headers of the endpoint's own addresses; any other (a page whose name was
// rebound to 127.0.0.1) is refused.
function allowedHosts(port) {
  return new Set([`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`]);
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function describeApps(apps) {
  return apps.length === 0 ? 'none' : apps.map(shown).join('; ');
}

// The entries of `a` that `b` lacks, as often as `a` has more of them.
function missingFrom(a, b) {
  const left = new Map();
  for (const x of b) left.set(x, (left.get(x) ?? 0) + 1);
  return a.filter((x) => {
    const n = left.get(x) ?? 0;
    if (n > 0) left.set(x, n - 1);
    return n === 0;
  });
}

// Brings up or joins the per-user private bus and says which.
async function joinPrivateBus(env, log) {
  const privateBus = await bus.ensurePrivateBus({ env });
  const { address } = privateBus;
  if (privateBus.started) {
    log(`bus: ${address} (private bus, dbus-daemon pid ${privateBus.pid}, ` +
      'stopped with the service unless others still use it)');
  } else if (privateBus.shared) {
    log(`bus: ${address} (private bus already run by another corvelle; joining it)`);
  } else {
    log(`bus: ${address} (private bus left running earlier; stopped with the service unless ` +
      'others still use it)');
  }
  return privateBus;
}

// The service: createService() gives { start(), stop(), stopNow(), leaveNow() }.
//   start()    joins (or brings up) the bus, opens the HTTP endpoint and announces it;
//              resolves to { details, address, port, busState }, rejects with a
//              one-line Error when the bus cannot be used.
//   stop()     (once start() has resolved) the orderly stop: the end announced, the adapter disconnected and its
//              thread ended (so the library has left the bus), the endpoint closed, and
//              a private bus of its own stopped when nobody else uses it.
//   stopNow()  for a stop that cannot wait: stops a private bus of its own at once.
//              Synchronous; works at any point, also while start() is under way.
//   leaveNow() the same, but first ends the adapter's thread (waiting at most
//              LEAVE_LIMIT_MS for it), so that the library is off the bus before the
//              bus goes and the stop is not reported as a lost bus.
// While it runs it follows the messaging library's own connection (lib/adapterthread.js):
// when the library loses it, it says so and brings up the private bus again (or waits for
// the bus it was given); once the library is back on the bus it announces itself again.
// It polls nothing: an idle service does not wake up.
//
// The log: texts from the bus are escaped (lib/printable.js); what peers cause (their
// messages, the service's answers, endpoint requests, hosts joining and leaving) is
// written at most once a second per peer and kind, with a count (lib/linelimit.js). A
// line says a peer was answered only when the service's own answer to it was seen on
// the bus: the adapter alone decides what it answers, and the log reports what it did.
function createService({ busOption, env = process.env, port = 0, log = defaultLog } = {}) {
  let privateBus = null;
  let adapter = null;
  let stopped = false;
  let finish = async () => {};
  const limited = new LineLimit(log);

  async function start() {
    const resolved = await bus.resolveBus({ option: busOption, env });
    let address = resolved.address;
    if (resolved.source === 'private bus') {
      privateBus = await joinPrivateBus(env, log);
      address = privateBus.address;
    } else if (resolved.state === 'unreachable') {
      throw new bus.BusError(bus.unreachableMessage(resolved));
    } else {
      log(`bus: ${address} (from ${resolved.source})`);
    }

    // The library reads its address from its own variable; the rule above has decided it.
    handBusAddress(address);

    // One service per bus: a second one would answer hosts and clients beside the first.
    let running;
    try {
      running = await findRunningService(address);
    } catch (err) {
      await privateBus?.release();
      throw err;
    }
    if (running) {
      await privateBus?.release();
      throw new Error(describeRunningService(running, address));
    }

    // The bus as last seen: 'up' while the messaging library is connected to it, 'gone'
    // while it is not; onBus whether this service's own participant is on it (the
    // library's own state, never a listing of the bus).
    const busState = { state: 'up', onBus: false, since: new Date().toISOString(), source: resolved.source };
    let hosts = null;
    const server = http.createServer({ connectionsCheckingInterval: 2 ** 31 - 1 }, (req, res) => {
      const refuse = (code, error) => {
        res.writeHead(code, { 'content-type': 'application/json', connection: 'close' });
        res.end(`${JSON.stringify({ error })}\n`);
      };
      // HTTP/1.1 asks for a Host header; newer Node refuses a request without one by
      // itself, older Node (18) leaves it to the server.
      const missing = req.headers.host === undefined;
      if (missing || !hosts.has(req.headers.host.toLowerCase())) {
        if (missing) refuse(400, 'a request needs a Host header');
        else refuse(421, 'this endpoint answers only at 127.0.0.1, localhost and [::1]');
        limited.add('http refused', `http: refused ${shown(req.method)} with Host ` +
          `${shown(req.headers.host ?? '(none)')} from ${req.socket.remoteAddress}`);
        return;
      }
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        res.writeHead(405, { 'content-type': 'application/json', allow: 'GET, HEAD' });
        res.end('{"error":"method not allowed"}\n');
        return;
      }
      if (req.url !== '/' && req.url !== '/status') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":"not found"}\n');
        return;
      }
      const healthy = busState.state === 'up' && busState.onBus;
      const body = JSON.stringify({
        name: 'corvelle', version, appId: SERVICE_APP_ID, bus: address,
        busState: busState.state, onBus: busState.onBus, busSince: busState.since,
        hosts: adapter && healthy ? adapter.apps() : [],
      });
      // Not reachable through the bus: say so to whoever checks the service's health.
      res.writeHead(healthy ? 200 : 503, { 'content-type': 'application/json' });
      res.end(`${body}\n`);
      limited.add('http', `http: ${req.method} ${shown(req.url)} from ${req.socket.remoteAddress}`);
    });
    // Connections held open by others neither exhaust the descriptors nor stay for long;
    // idle ones are timed out per connection, so no timer runs without connections.
    server.maxConnections = connectionCap();
    server.keepAliveTimeout = IDLE_MS;
    server.setTimeout(IDLE_MS);

    let httpPort;
    try {
      httpPort = await listen(server, port);
    } catch (err) {
      await privateBus?.release();
      throw new Error(`cannot open the HTTP endpoint on 127.0.0.1:${port}: ` +
        `${err.code || err.message}`);
    }
    hosts = allowedHosts(httpPort);
    log(`http: listening on http://127.0.0.1:${httpPort}/`);
    const closeServer = () => {
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      return closed;
    };

    // What follows the library's connection; set once the service has announced itself.
    let onConnection = () => {};
    try {
      adapter = await startAdapterThread({
        appId: SERVICE_APP_ID, appVersion: version,
        onApps: (apps, before) => {
          for (const app of missingFrom(apps, before)) {
            limited.add(`joined ${app}`, `host application joined: ${shown(app)}`);
          }
          for (const app of missingFrom(before, apps)) {
            limited.add(`left ${app}`, `host application left: ${shown(app)}`);
          }
        },
        onState: (state, before) => onConnection(state, before),
        onExit: (code) => {
          busState.onBus = false;
          log(`the adapter's thread ended (exit ${code}); the service is off the bus`);
        },
      });
    } catch (err) {
      await closeServer();
      await privateBus?.release();
      throw new Error(`cannot join the bus: ${err.message}`);
    }
    log(`joined the bus as ${SERVICE_APP_ID} ${version}`);

    const details = JSON.stringify({ name: 'corvelle', host: '127.0.0.1', port: httpPort,
      pid: process.pid });
    adapter.setServerDetails(true, details);
    log(`announced the service: ${details}`);
    log(`host applications on the bus: ${describeApps(adapter.apps())}`);

    // Who sent what, by endpoint id, so that an answer can name whom it went to.
    const peers = new Map();
    const PEERS_KEPT = 1024;
    const who = (id) => {
      const peer = peers.get(id);
      return peer ? `${shown(peer.appId)} ${shown(peer.appVersion)} (${shown(id)})` : shown(id);
    };
    const onMessage = (message) => {
      const self = adapter.state()?.self;
      const type = shown(shortType(message.type));
      if (self && message.sender === self) {
        // The service's own answer: the adapter answered this peer.
        if (message.destination === null) return;
        limited.add(`answer ${message.destination}`, `answered ${who(message.destination)}: ${type}`);
        return;
      }
      if (message.destination !== null && message.destination !== self) return;
      peers.delete(message.sender);
      peers.set(message.sender, { appId: message.appId, appVersion: message.appVersion });
      if (peers.size > PEERS_KEPT) peers.delete(peers.keys().next().value);
      limited.add(`from ${message.sender}`, `${who(message.sender)} sent ${type}`,
        'more messages from other senders');
    };

    // The watcher of the bus's messages; started again after a pause when it fails.
    let watcher = null;
    let watchRetry = null;
    let watchPause = RETRY_FIRST_MS;
    let watchedBefore = false;
    // Settled once the first watcher watches, or could not start.
    let firstWatch;
    const firstWatched = new Promise((resolve) => { firstWatch = resolve; });
    const startWatching = () => {
      clearTimeout(watchRetry);
      watchRetry = null;
      if (stopped || watcher || !busState.onBus) return;
      watcher = watchMessages(address, {
        onMessage,
        onStarted: () => {
          watchPause = RETRY_FIRST_MS;
          if (watchedBefore) log('watching the bus again');
          watchedBefore = true;
          firstWatch();
        },
        onEnd: (line) => {
          watcher = null;
          firstWatch();
          if (stopped) return;
          if (!busState.onBus) {
            log(shown(line));
            return;
          }
          log(`${shown(line)}; trying again in ${watchPause / 1000} s`);
          watchRetry = setTimeout(startWatching, watchPause);
          watchPause = Math.min(watchPause * 2, RETRY_LONGEST_MS);
        },
      });
    };

    // The private bus brought up again after a loss, tried again after a pause when that
    // fails (no descriptors left, for one): a failure here never ends the service.
    let busRetry = null;
    let busPause = RETRY_FIRST_MS;
    const bringBackPrivateBus = async () => {
      busRetry = null;
      if (stopped || busState.onBus) return;
      try {
        privateBus = await joinPrivateBus(env, log);
        busPause = RETRY_FIRST_MS;
        log(`bus: ${address} answers again; waiting for the messaging library to rejoin it`);
      } catch (err) {
        if (stopped || busState.onBus) return;
        log(`bus: cannot bring up the private bus: ${shown(err.message)}; trying again in ` +
          `${busPause / 1000} s`);
        busRetry = setTimeout(() => { bringBackPrivateBus(); }, busPause);
        busPause = Math.min(busPause * 2, RETRY_LONGEST_MS);
      }
    };

    let lost = false;
    onConnection = ({ ready }) => {
      if (stopped || ready === busState.onBus) return;
      busState.onBus = ready;
      if (!ready) {
        Object.assign(busState, { state: 'gone', since: new Date().toISOString() });
        lost = true;
        watcher?.stop();
        watcher = null;
        clearTimeout(watchRetry);
        log(`bus: ${address} went away (the messaging library lost its connection to it); ` +
          (privateBus ? 'bringing up the private bus again' : 'waiting for it to come back'));
        if (privateBus) bringBackPrivateBus();
        return;
      }
      clearTimeout(busRetry);
      Object.assign(busState, { state: 'up', since: new Date().toISOString() });
      if (lost) {
        lost = false;
        // Whoever joined while the service was away learns of it now.
        adapter.setServerDetails(true, details);
        log(`back on the bus as ${SERVICE_APP_ID} ${version}; announced the service again`);
      }
      startWatching();
    };
    // The constructor returned on the bus; the library's first report may still be on
    // its way.
    onConnection(adapter.state() ?? { ready: true });
    // Ready means that the log shows who asks: the watcher watches (or could not start).
    let watchLimit;
    await Promise.race([firstWatched,
      new Promise((resolve) => { watchLimit = setTimeout(resolve, WATCH_START_LIMIT_MS); })]);
    clearTimeout(watchLimit);

    finish = async () => {
      clearTimeout(watchRetry);
      clearTimeout(busRetry);
      watcher?.stop();
      limited.flush();
      // The library leaves the bus with the adapter's thread, before any bus is stopped.
      await adapter.stop(details);
      log('announced the end of the service');
      await closeServer();
    };
    return { details, address, port: httpPort, busState };
  }

  let stopping = null;
  function stop() {
    if (!stopping) {
      stopped = true;
      stopping = (async () => {
        await finish();
        if (!privateBus) return;
        const outcome = await privateBus.release();
        if (outcome === 'stopped') log('stopped the private bus');
        else if (outcome === 'in use') log('left the private bus running: other participants use it');
        else if (outcome === 'unknown') {
          log('left the private bus running: its participants could not be listed; ' +
            'the next service takes it over');
        } else if (outcome === 'not ours') log('left the private bus running: another corvelle looks after it');
      })();
    }
    return stopping;
  }

  function stopNow() {
    stopped = true;
    if (privateBus?.stopNow()) log('stopped the private bus at once');
  }

  async function leaveNow() {
    stopped = true;
    if (adapter) {
      let limit;
      await Promise.race([
        adapter.terminate(),
        new Promise((resolve) => { limit = setTimeout(resolve, LEAVE_LIMIT_MS); }),
      ]);
      clearTimeout(limit);
    }
    stopNow();
  }

  return { start, stop, stopNow, leaveNow };
}

module.exports = { createService, SERVICE_APP_ID, connectionCap };
