'use strict';
// `corvelle start` as a service people leave running, tried as a hostile local peer and
// as a new user would: connections held open until descriptors run short, foreign Host
// headers, peers flooding and forging log lines, tens of thousands of names, npm going
// away, and an idle service that must not wake up. Every process is a child with a time
// limit and is ended by its pid; every bus is a private one.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  CLI, root, buildDir, dbusSkipReason, tempDir, startBus, userEnv, runCli, startCli, startService,
  npmStart, Running, waitGone, daemonsIn, cleanUp, portOf, daemonPidOf,
} = require('./support/cli-harness');

const hostile = path.join(buildDir, 'ostrel-hostile-peer');
const peerTool = path.join(buildDir, 'ostrel-peer');
const skip = dbusSkipReason() ?? (fs.existsSync(hostile) ? false : 'ostrel-hostile-peer is not built');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function childrenOf(pid) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
    try {
      return fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(pid);
    } catch {
      return false;
    }
  }).map(Number);
}

// GET with the Host header given (none at all for null); { status, body }.
function get(port, host = `127.0.0.1:${port}`, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const headers = host === null ? {} : { host };
    const req = http.request({ host: '127.0.0.1', port, path: '/', headers, setHost: false, agent: false,
      timeout: timeoutMs }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end();
  });
}

// A peer of the test that keeps running until it is killed.
function peer(command, args, address) {
  return new Running(command, args, { env: { ...process.env, OSTREL_BUS_ADDRESS: address } });
}

// Voluntary context switches of every thread of `pid`: how often it went to sleep, that
// is how often it woke up.
function wakeUps(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      total += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
    } catch {
      // A thread that ended meanwhile.
    }
  }
  return total;
}

describe('corvelle start under attack', { skip }, () => {
  test('the endpoint answers only Host headers of its own addresses', async () => {
    const home = tempDir('corvelle-service-');
    const service = startService([], userEnv(home));
    try {
      await service.waitFor(/^ready: /m);
      const port = portOf(service);
      const cases = [
        { host: `127.0.0.1:${port}`, status: 200 },
        { host: `localhost:${port}`, status: 200 },
        { host: `LOCALHOST:${port}`, status: 200 },
        { host: `[::1]:${port}`, status: 200 },
        { host: `attacker.example:${port}`, status: 421 },
        { host: '127.0.0.1', status: 421 },
        { host: `127.0.0.1:${port + 1}`, status: 421 },
        { host: `localhost.attacker.example:${port}`, status: 421 },
        // A request without one is malformed (newer Node refuses it itself, the service
        // does so under Node 18).
        { host: null, status: 400 },
      ];
      for (const { host, status } of cases) {
        const res = await get(port, host);
        assert.equal(res.status, status, `Host ${host}`);
        if (status !== 200) {
          assert.doesNotMatch(res.body, /bus|version|hosts/, `Host ${host}: nothing of the service's state`);
        }
      }
      service.kill('SIGTERM');
      assert.equal((await service.exit(15000)).code, 0);
    } finally {
      cleanUp(home, service);
    }
  });

  test('connections held open under a low descriptor limit: up, answering, and no bus left', async () => {
    const home = tempDir('corvelle-service-');
    const env = userEnv(home);
    const LIMIT = 64;
    const service = new Running('bash', ['-c', `ulimit -n ${LIMIT} && exec "${process.execPath}" "${CLI}" start`],
      { env });
    const held = [];
    try {
      await service.waitFor(/^ready: /m);
      const port = portOf(service);
      const daemonPid = daemonPidOf(service);
      // Far more connections than the service has descriptors, all held open.
      await Promise.all(Array.from({ length: 4 * LIMIT }, () => new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1');
        held.push(socket);
        socket.on('connect', resolve);
        socket.on('error', resolve);
        socket.on('close', resolve);
      })));
      // The watcher has to be started again now, with the connections held.
      for (const pid of childrenOf(service.child.pid)) {
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('ostrel-busview')) process.kill(pid, 'SIGKILL');
      }
      await service.waitFor(/stopped watching the bus[^\n]*; trying again in 1 s\n/);
      const asked = await runCli(['service'], env);
      assert.equal(asked.code, 0, `the service answers on the bus: ${asked.stderr}`);
      assert.equal(service.child.exitCode, null, 'still running');

      for (const socket of held) socket.destroy();
      let status = null;
      for (const end = Date.now() + 10000; Date.now() < end && status !== 200;) {
        status = (await get(port).catch(() => ({ status: null }))).status;
        if (status !== 200) await sleep(100);
      }
      assert.equal(status, 200, 'the endpoint answers once the connections close');
      // The watcher is back, and tells who asked.
      await service.waitFor(/trying again in 1 s\n[\s\S]*watching the bus again\n/);
      assert.equal((await runCli(['service'], env)).code, 0);
      await service.waitFor(/watching the bus again\n[\s\S]*answered corvelle-cli \S+ \(:1\.\d+\): zem\.devtools\.server\.info\n/, 10000);

      service.kill('SIGTERM');
      const ended = await service.exit(15000);
      assert.equal(ended.code, 0, ended.stderr);
      assert.ok(await waitGone(daemonPid), 'the private bus has stopped');
      assert.deepEqual(daemonsIn(home), []);
    } finally {
      for (const socket of held) socket.destroy();
      cleanUp(home, service);
    }
  });

  test('a watcher that cannot be spawned (no descriptors left) is reported, not thrown', () => {
    // The process uses up its descriptors, then starts a watcher: the failure comes back
    // as the watcher's end, with the reason, and the process carries on.
    const script = `
      const fs = require('node:fs');
      const busview = require(${JSON.stringify(path.join(root, 'lib', 'busview.js'))});
      const held = [];
      try { for (;;) held.push(fs.openSync('/dev/null', 'r')); } catch (err) {
        if (err.code !== 'EMFILE') throw err;
      }
      busview.watch('unix:path=/nonexistent', {
        onMessage: () => {},
        onEnd: (line, info) => {
          for (const fd of held) fs.closeSync(fd);
          console.log(JSON.stringify({ line, info }));
        },
      });
    `;
    const result = spawnSync('bash', ['-c', `ulimit -n 40 && exec "${process.execPath}" -e "$0"`, script],
      { encoding: 'utf8', timeout: 20000 });
    assert.equal(result.status, 0, result.stderr);
    const { line, info } = JSON.parse(result.stdout);
    assert.match(line, /^cannot watch the bus: cannot run ostrel-busview: E[MN]FILE$/);
    assert.deepEqual(info, { lost: false, started: false });
  });

  test('a peer flooding announcements for 10 s: a bounded log, its texts escaped, answers as given', async (t) => {
    const busDir = tempDir('corvelle-service-bus-');
    const bus = await startBus(busDir);
    const service = startService(['--bus', bus.address], userEnv(busDir));
    const appId = 'RS\nTN';
    const appVersion = '1.0\u001b]0;owned\u0007\n12:00:00 stopped the private bus';
    let flood = null;
    try {
      await service.waitFor(/^ready: /m);
      const from = service.stdout.length;
      const floodStart = Date.now();
      flood = peer(hostile, ['flood', appId, appVersion], bus.address);
      await flood.waitFor(/^ready$/m);
      await sleep(10000);
      flood.kill('SIGKILL');
      await flood.exit();
      // The service still works through what the bus had queued for it; then its log
      // settles (the last count comes a second after the last answer).
      for (let last = -1, end = Date.now() + 30000; service.stdout.length !== last && Date.now() < end;) {
        last = service.stdout.length;
        await sleep(2000);
      }
      const seconds = (Date.now() - floodStart) / 1000;
      const lines = service.stdout.slice(from).split('\n').filter(Boolean);
      // One sender: its messages and the answers to it, each at most one line a second
      // (the module's own warning about the sender comes at most once a second too).
      const own = lines.filter((l) => /^\d\d:\d\d:\d\d /.test(l));
      assert.ok(own.length <= 40, `${own.length} lines:\n${own.slice(0, 50).join('\n')}`);
      assert.ok(lines.length <= own.length + 20, `${lines.length} lines in all:\n${lines.join('\n')}`);
      assert.doesNotMatch(service.stdout, /[\u0000-\u0009\u000b-\u001f\u007f]/, 'no control character reaches the log');
      // (The module's diagnostic lines come from another thread and may split a line of
      // the script's; what matters is that the peer's text never starts a line.)
      assert.doesNotMatch(service.stdout, /\n(12:00:00 stopped|TN )/, 'no line forged by the peer');
      assert.ok(lines.some((l) => l.includes('RS\\nTN 1.0\\x1b]0;owned\\x07\\n12:00:00 stopped the private bus')),
        'the texts come out escaped');

      // What was sent, and what the log says was answered: no more than the adapter's
      // budget lets it answer from the flood's start until the log settled (a burst of
      // 10, then 5 a second per sender), a small part of the announcements. (That the
      // count is exact was checked by hand against a second watcher of the bus; under a
      // flood the daemon may drop messages to a watcher, so a test cannot rely on that.)
      const count = (pattern) => lines.filter((l) => pattern.test(l))
        .reduce((sum, l) => sum + 1 + Number(/\((\d+) more in the last second\)$/.exec(l)?.[1] ?? 0), 0);
      const sent = count(/ sent zem\.devtools\.host\.ready/);
      const answered = count(/ answered RS\\nTN /);
      const budget = 10 + 5 * Math.ceil(seconds);
      t.diagnostic(`${lines.length} lines (${own.length} of the service) in ${seconds} s for ${sent} ` +
        `announcements; ${answered} answers logged (budget ${budget})`);
      assert.ok(sent > 200, `the flood sent ${sent} announcements`);
      assert.ok(answered >= 10 && answered <= budget, `${answered} answers of ${sent} announcements`);

      service.kill('SIGTERM');
      assert.equal((await service.exit(15000)).code, 0);
    } finally {
      flood?.kill('SIGKILL');
      service.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });

  test('a line says answered only when the adapter answered', async () => {
    const busDir = tempDir('corvelle-service-bus-');
    const bus = await startBus(busDir);
    const service = startService(['--bus', bus.address], userEnv(busDir));
    try {
      await service.waitFor(/^ready: /m);
      // The adapter answers by containment of its types; any other type is not answered.
      const cases = [
        { app: 'ASKA', type: 'zem.devtools.cli.client.connected', answered: 'zem.devtools.server.info' },
        { app: 'ASKB', type: 'x.zem.devtools.host.ready.v2', answered: 'zem.devtools.server.ready' },
        { app: 'ASKC', type: 'zem.devtools.host.gone', answered: null },
        { app: 'ASKD', type: 'zem.devtools.cli.client', answered: null },
      ];
      for (const { app, type } of cases) {
        const sender = spawnSync(peerTool, ['--app', app, '--app-version', '1', '--send', type,
          '--listen', '--timeout', '1'], { env: { ...process.env, OSTREL_BUS_ADDRESS: bus.address },
          encoding: 'utf8', timeout: 20000 });
        assert.ok(sender.status === 0 || sender.status === null || sender.status === 2, `${app}: ${sender.stderr}`);
      }
      for (const { app, type } of cases) {
        await service.waitFor(new RegExp(`${app} 1 \\(:1\\.\\d+\\) sent ${type.replace(/\./g, '\\.')}\\n`), 10000);
      }
      for (const { app, answered } of cases.filter((c) => c.answered)) {
        await service.waitFor(new RegExp(`answered ${app} 1 \\(:1\\.\\d+\\): ${answered.replace(/\./g, '\\.')}\\n`), 10000);
      }
      service.kill('SIGTERM');
      const ended = await service.exit(15000);
      assert.equal(ended.code, 0);
      for (const { app } of cases.filter((c) => !c.answered)) {
        assert.doesNotMatch(ended.stdout, new RegExp(`answered ${app} `), `${app} is not said to be answered`);
      }
    } finally {
      service.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });

  test('tens of thousands of names held by a peer: the status is 200 within 2 s', async () => {
    const busDir = tempDir('corvelle-service-bus-');
    const bus = await startBus(busDir);
    // The bus lets one connection own 64 names: 400 connections of 50.
    const holder = peer(hostile, ['hold', '400', '50'], bus.address);
    let service = null;
    try {
      await holder.waitFor(/^ready$/m, 120000);
      service = startService(['--bus', bus.address], userEnv(busDir));
      await service.waitFor(/^ready: /m, 60000);
      const readyAt = Date.now();
      let res = null;
      while (Date.now() - readyAt < 2000 && res?.status !== 200) {
        res = await get(portOf(service), undefined, 2000).catch(() => null);
        if (res?.status !== 200) await sleep(50);
      }
      assert.equal(res?.status, 200, `status ${res?.status} ${res?.body}`);
      assert.equal(JSON.parse(res.body).onBus, true);
      service.kill('SIGTERM');
      assert.equal((await service.exit(15000)).code, 0);
    } finally {
      holder.kill('SIGKILL');
      service?.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });

  test('npm going away stops the service in order: no process and no bus left', async () => {
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      const home = tempDir('corvelle-service-');
      const npm = npmStart([], userEnv(home));
      try {
        await npm.waitFor(/^ready: /m, 30000);
        const daemonPid = daemonPidOf(npm);
        const servicePid = Number(/"pid":(\d+)/.exec(npm.stdout)[1]);
        process.kill(npm.child.pid, signal);
        assert.ok(await waitGone(servicePid, 15000), `${signal}: the service has ended`);
        assert.ok(await waitGone(daemonPid, 5000), `${signal}: its private bus has stopped`);
        assert.deepEqual(daemonsIn(home), [], signal);
        if (signal === 'SIGTERM') {
          const ended = await npm.exit(15000);
          assert.equal(ended.code, 0, `npm start ends with 0: ${ended.stderr}`);
          assert.match(ended.stdout, /stopped the private bus\n[\s\S]*stopped\n$/);
        }
      } finally {
        cleanUp(home, npm);
      }
    }
  });

  test('npm start: one Ctrl-C (to the whole group, and forwarded by npm) is an orderly stop, exit 0', async () => {
    const home = tempDir('corvelle-service-');
    const npm = npmStart([], userEnv(home));
    try {
      await npm.waitFor(/^ready: /m, 30000);
      npm.kill('SIGINT');
      const ended = await npm.exit(15000);
      assert.equal(ended.code, 0, ended.stderr);
      assert.doesNotMatch(ended.stderr, /again/);
      assert.deepEqual(daemonsIn(home), []);
    } finally {
      cleanUp(home, npm);
    }
  });

  test('an idle service makes no wake-ups of its own, nor does its bus beyond a bus alone', async (t) => {
    const home = tempDir('corvelle-service-');
    const aloneDir = tempDir('corvelle-service-bus-');
    const alone = await startBus(aloneDir);
    const service = startService([], userEnv(home));
    try {
      await service.waitFor(/^ready: /m);
      const daemonPid = daemonPidOf(service);
      const watcherPids = childrenOf(service.child.pid).filter((pid) => pid !== daemonPid);
      const measured = [service.child.pid, daemonPid, alone.pid, ...watcherPids];
      // Whatever start-up left to do settles first: the script engine trims its heap a
      // few times after start-up, 8 s apart. So: 9 s without a wake-up, or 40 s at most.
      for (let last = wakeUps(service.child.pid), quiet = 0, end = Date.now() + 40000; quiet < 9 && Date.now() < end;) {
        await sleep(1000);
        const now = wakeUps(service.child.pid);
        quiet = now === last ? quiet + 1 : 0;
        last = now;
      }
      const before = measured.map(wakeUps);
      await sleep(10000);
      const [own, daemon, daemonAlone, ...watchers] = measured.map((pid, i) => wakeUps(pid) - before[i]);
      const line = `over 10 s: service ${own}, its daemon ${daemon}, a daemon alone ${daemonAlone}, ` +
        `watcher ${watchers.join('+') || 0} wake-ups`;
      t.diagnostic(line);
      assert.ok(own <= 2, line);
      assert.ok(watchers.every((n) => n <= 1), line);
      assert.ok(daemon <= daemonAlone + 2, line);
      service.kill('SIGTERM');
      assert.equal((await service.exit(15000)).code, 0);
    } finally {
      cleanUp(home, service);
      await alone.stop();
      fs.rmSync(aloneDir, { recursive: true, force: true });
    }
  });
});

describe('the connection watch of the module', { skip }, () => {
  test('it follows the library: on the bus, lost with its bus, back with it; silent once stopped', async () => {
    const busDir = tempDir('corvelle-service-bus-');
    let bus = await startBus(busDir);
    // After its second time on the bus the first watch stops and a second one begins.
    const child = new Running(process.execPath, ['-e', `
      const { OstrelAdapter, watchConnection } = require(${JSON.stringify(path.join(root, 'lib', 'binding.js'))}).load().binding;
      try { watchConnection(() => {}); } catch (err) { console.log('without adapter: ' + err.message); }
      const adapter = new OstrelAdapter('WTCH', '1');
      let readyTimes = 0;
      let second = null;
      const stop = watchConnection((ready, self) => {
        console.log('state ' + ready + ' ' + self);
        if (ready && ++readyTimes === 2) {
          stop();
          console.log('stopped');
          second = watchConnection((r) => console.log('second ' + r));
        }
      });
      setInterval(() => {}, 1000);
    `], { env: { ...process.env, OSTREL_BUS_ADDRESS: bus.address } });
    try {
      await child.waitFor(/^without adapter: No adapter of this process is on the bus\n[\s\S]*state true :1\.\d+\n/m);
      await bus.stop();
      await child.waitFor(/state false \S*\n/);
      bus = await startBus(busDir);
      await child.waitFor(/state false \S*\n[\s\S]*state true :1\.\d+\nstopped\n/, 15000);
      await child.waitFor(/second true\n/);
      await bus.stop();
      await child.waitFor(/second false\n/);
      assert.equal(child.stdout.split('stopped\n')[1].includes('state'), false, 'the stopped watch is silent');
    } finally {
      child.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });
});

describe('the command around the service', { skip }, () => {
  test('the lookup child of findService ends with its parent', async () => {
    const busDir = tempDir('corvelle-service-bus-');
    const bus = await startBus(busDir);
    // No service on this bus: the lookup would wait for its whole time limit.
    const caller = spawn(process.execPath, ['-e', `
      require(${JSON.stringify(root)}).findService({ timeoutMs: 60000, address: ${JSON.stringify(bus.address)} })
        .catch(() => {});
      setInterval(() => {}, 1000);
    `], { stdio: 'ignore' });
    try {
      let lookup = [];
      for (const end = Date.now() + 10000; lookup.length === 0 && Date.now() < end;) {
        lookup = childrenOf(caller.pid);
        await sleep(50);
      }
      assert.equal(lookup.length, 1, 'the lookup child runs');
      // Past its start-up: on the bus, waiting for an answer that does not come.
      await sleep(1500);
      caller.kill('SIGKILL');
      assert.ok(await waitGone(lookup[0], 3000), 'the lookup child ended with its parent');
    } finally {
      caller.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });

  test('apps that cannot join exits 1; host checks its arguments; --bus-only runs the bus alone', async () => {
    const busDir = tempDir('corvelle-service-bus-');
    // A bus where no participant may own its name: the library cannot join it.
    const config = path.join(busDir, 'refusing.conf');
    fs.writeFileSync(config, fs.readFileSync(path.join(root, 'bus', 'ostrel-bus.conf'), 'utf8')
      .replace('<allow own="*"/>', '<allow own="*"/>\n    <deny own_prefix="net.corvelle.Ostrel5"/>'));
    const bus = await startBus(busDir, { configFile: config });
    const home = tempDir('corvelle-service-');
    let busOnly = null;
    try {
      const apps = await runCli(['apps', '--bus', bus.address], userEnv(home));
      assert.equal(apps.code, 1, apps.stderr);
      assert.match(apps.stderr, /^corvelle: cannot join the bus at unix:path=[^\n]*\n$/m);

      for (const args of [['host', '', '1.0'], ['host', 'RSTN'], ['host', 'RSTN', '1.0', 'x']]) {
        const host = await runCli(args, userEnv(home));
        assert.equal(host.code, 2, `${JSON.stringify(args)}: ${host.stderr}`);
        assert.match(host.stderr, /^corvelle: host needs [^\n]+\n$/, JSON.stringify(args));
      }

      busOnly = startCli(['start', '--bus-only'], userEnv(home));
      await busOnly.waitFor(/^ready: OSTREL_BUS_ADDRESS=(\S+) joins it/m);
      const address = /^ready: OSTREL_BUS_ADDRESS=(\S+)/m.exec(busOnly.stdout)[1];
      const daemonPid = Number(/dbus-daemon pid (\d+)/.exec(busOnly.stdout)[1]);
      // A service of one's own on it: here ostrel-peer.
      const own = spawnSync(peerTool, ['--app', 'MINE', '--send', 'zem.devtools.cli.client.connected',
        '--listen', '--timeout', '1'], { env: { ...process.env, OSTREL_BUS_ADDRESS: address }, encoding: 'utf8' });
      assert.equal(own.stdout, '', 'no corvelle service answers on it');
      assert.notEqual(own.status, 3, `the bus answers: ${own.stderr}`);
      busOnly.kill('SIGINT');
      const ended = await busOnly.exit(15000);
      assert.equal(ended.code, 0, ended.stderr);
      assert.match(ended.stdout, /stopped the private bus\n$/);
      assert.ok(await waitGone(daemonPid));
      const both = await runCli(['start', '--bus-only', '--port', '1'], userEnv(home));
      assert.equal(both.code, 2);
    } finally {
      busOnly?.kill('SIGKILL');
      cleanUp(home);
      await bus.stop();
      fs.rmSync(busDir, { recursive: true, force: true });
    }
  });
});
