'use strict';
// The adapter as a handle, on a real private bus: an active adapter that the script drops
// stays on the bus through garbage collection and holds the event loop; unref() and ref()
// act as on Node's handles; close() leaves the bus, so that the process may join another
// one; an adapter made with another identity than the process's connection warns once and
// tells the identity it really has; and every one of sixteen workers of one process (one
// sender to the service) gets its answer. Every child runs with a time limit.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startBus } = require('./support/privatebus');
const { runChild } = require('./support/child');
const { buildDir, peerTool, skipWithoutBus, launch, nextLine } = require('./support/linechild');

const hostile = path.join(buildDir, 'ostrel-hostile-peer');
const skip = skipWithoutBus || (fs.existsSync(hostile) ? false : 'ostrel-hostile-peer is not built');
const LIMIT_MS = 60000;

async function withBuses(count, body) {
  const dirs = [];
  const buses = [];
  const children = [];
  const spawnChild = (child) => { children.push(child); return child; };
  try {
    for (let i = 0; i < count; i++) {
      dirs.push(tempDir('corvelle-handle-'));
      buses.push(await startBus(dirs[i]));
    }
    await body(buses.map((b) => b.address), spawnChild);
  } finally {
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
      await c.exited;
    }
    for (const b of buses) await b.stop();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  }
}

// A host that announces itself once; resolves when the service's answer is in.
async function hostAnswered(address, version = '1.0') {
  const host = launch(hostile, ['probe', 'RSTN', version], { address, timeoutMs: 20000 });
  try {
    return Number((await nextLine(host, /^answered /, { timeoutMs: 10000 })).split(' ')[1]);
  } finally {
    host.kill('SIGKILL');
    await host.exited;
  }
}

test('an announced adapter that the script dropped answers after gc() and is collected after close()',
  { skip, timeout: LIMIT_MS }, async () => {
    await withBuses(1, async ([address], spawnChild) => {
      // The service keeps no reference but a weak one, which does not keep it alive.
      const service = spawnChild(launch(process.execPath, ['--expose-gc', '-e', `
        const { OstrelAdapter } = require('./index.js');
        let collected = false;
        const registry = new FinalizationRegistry(() => { collected = true; console.log('collected'); });
        const weak = (() => {
          const adapter = new OstrelAdapter('QOVR', '1.0');
          adapter.setServerDetails(true, '{"port":1}');
          registry.register(adapter, 'service');
          return new WeakRef(adapter);
        })();
        const turn = () => new Promise((resolve) => setImmediate(resolve));
        async function collect(rounds) {
          for (let i = 0; i < rounds && !collected; i++) {
            globalThis.gc();
            await turn();
          }
        }
        console.log('announced');
        require('node:readline').createInterface({ input: process.stdin }).on('line', async (line) => {
          if (line === 'gc') {
            await collect(20);
            console.log('gc ' + (weak.deref() === undefined ? 'gone' : 'alive'));
          }
          if (line === 'close') {
            weak.deref().close();
            await turn();
            await collect(50);
            console.log('closed ' + (collected ? 'collected' : 'kept'));
          }
        });
      `], { address, stdin: 'pipe', timeoutMs: LIMIT_MS }));
      await nextLine(service, /^announced$/);
      service.stdin.write('gc\n');
      assert.equal(await nextLine(service, /^gc /), 'gc alive');
      assert.ok((await hostAnswered(address)) >= 0, 'a host is answered after the collector ran');
      service.stdin.write('close\n');
      assert.equal(await nextLine(service, /^closed /), 'closed collected');
      // Closed, collected and nothing else pending: the process ends by itself.
      service.stdin.end();
      assert.deepEqual(await service.exited, { code: 0, signal: null });
    });
  });

test('an active adapter holds the event loop unless unref() is called; ref() holds it again',
  { skip, timeout: LIMIT_MS }, async () => {
    await withBuses(1, async ([address]) => {
      // `holds`: the process is still running after HOLD_MS (it says so and ends itself);
      // otherwise it ends by itself before that.
      const HOLD_MS = 1500;
      const cases = [
        { name: 'announced', body: `a.setServerDetails(true, 'x');`, holds: true },
        { name: 'announced, unref()', body: `a.setServerDetails(true, 'x'); a.unref();`, holds: false },
        { name: 'announced, unref().ref()', body: `a.setServerDetails(true, 'x'); assert(a.unref().ref() === a);`, holds: true },
        { name: 'a callback, unref()', body: `a.getServicePort(() => {}); a.unref();`, holds: false },
        { name: 'unref() before the callback', body: `a.unref(); a.getServicePort(() => {});`, holds: false },
        { name: 'a callback, unref() then ref()', body: `a.getServicePort(() => {}); a.unref(); a.ref();`, holds: true },
        { name: 'announced, then stopped', body: `a.setServerDetails(true, 'x'); a.setServerDetails(false, 'x');`, holds: false },
        { name: 'announced, disconnect()', body: `a.setServerDetails(true, 'x'); a.disconnect();`, holds: false },
        { name: 'announced with a callback, close()', body: `a.setServerDetails(true, 'x'); a.getServicePort(() => {}); a.close();`, holds: false },
      ];
      const results = await Promise.all(cases.map(({ body }) => runChild(`
        const assert = require('node:assert');
        const { OstrelAdapter } = require('./index.js');
        const a = new OstrelAdapter('QOVR', '1.0');
        ${body}
        setTimeout(() => { console.log('held'); process.exit(3); }, ${HOLD_MS}).unref();
      `, { timeout: LIMIT_MS / 2, env: { OSTREL_BUS_ADDRESS: address } })));
      for (const [i, { name, holds }] of cases.entries()) {
        const { code, stdout, stderr, timedOut } = results[i];
        assert.equal(timedOut, false, `${name}: ends within the time limit`);
        assert.equal(code, holds ? 3 : 0, `${name}: ${stdout}${stderr}`);
      }
    });
  });

test('close() leaves the bus: another bus can be joined without gc(), and the closed adapter refuses methods',
  { skip, timeout: LIMIT_MS }, async () => {
    await withBuses(2, async ([first, second], spawnChild) => {
      const host = spawnChild(launch(peerTool, ['--app', 'RSTN', '--app-version', '2.0', '--self', '--listen',
        '--timeout', '60'], { address: second, timeoutMs: LIMIT_MS }));
      await nextLine(host, /"self"/);
      const result = await runChild(`
        const { connect } = require('./index.js');
        (async () => {
          const a = await connect('QOVR', '1.0', { address: ${JSON.stringify(first)} });
          a.setServerDetails(true, 'x');
          a.getServicePort(() => {});
          a.close();
          a.close();
          const refused = [];
          for (const call of [() => a.getAppsList(), () => a.setServerDetails(true, 'x'),
            () => a.getServicePort(() => {}), () => a.disconnect()]) {
            try { call(); refused.push('no error'); } catch (e) { refused.push(e.code); }
          }
          const b = await connect('QOVR', '1.0', { address: ${JSON.stringify(second)} });
          const apps = b.getAppsList();
          console.log(JSON.stringify({ refused, identity: a.identity, unref: a.unref() === a, apps }));
          b.close();
        })().catch((e) => { console.log('failed ' + e.code + ' ' + e.message); });
      `, { timeout: LIMIT_MS / 2 });
      assert.equal(result.timedOut, false, `ends by itself\n${result.stdout}${result.stderr}`);
      assert.equal(result.code, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout.trim().split('\n').pop()), {
        refused: Array(4).fill('ERR_CORVELLE_CLOSED'), identity: null, unref: true, apps: ['RS,2.0,Quorlen Rasterine'],
      });
    });
  });

test('an adapter made with another identity than the connection warns once and tells its real identity',
  { skip, timeout: LIMIT_MS }, async () => {
    await withBuses(1, async ([address]) => {
      const result = await runChild(`
        const { OstrelAdapter } = require('./index.js');
        const warnings = [];
        process.on('warning', (w) => warnings.push({ name: w.name, code: w.code, message: w.message }));
        const first = new OstrelAdapter('RSTN', '1.0');
        const same = new OstrelAdapter('RSTN', '1.0');
        const others = [new OstrelAdapter('WRLM', '1.0'), new OstrelAdapter('VCTR', '1.0'), new OstrelAdapter('RSTN', '2.0')];
        setImmediate(() => {
          const shared = [first, same, ...others].map((a) => a.identity);
          for (const a of [first, same, ...others]) a.close();
          // The connection is gone with the last adapter: the next one opens its own.
          const fresh = new OstrelAdapter('VCTR', '3.0');
          setImmediate(() => {
            console.log(JSON.stringify({ warnings, shared, fresh: fresh.identity }));
            fresh.close();
          });
        });
      `, { timeout: LIMIT_MS / 2, env: { OSTREL_BUS_ADDRESS: address } });
      assert.equal(result.timedOut, false);
      assert.equal(result.code, 0, result.stderr);
      const { warnings, shared, fresh } = JSON.parse(result.stdout.trim().split('\n').pop());
      const rstn = { appId: 'RSTN', appVersion: '1.0' };
      assert.deepEqual(shared, Array(5).fill(rstn));
      assert.deepEqual(fresh, { appId: 'VCTR', appVersion: '3.0' });
      assert.equal(warnings.length, 1, JSON.stringify(warnings));
      assert.equal(warnings[0].name, 'CorvelleWarning');
      assert.equal(warnings[0].code, 'CORVELLE_SHARED_IDENTITY');
      assert.match(warnings[0].message, /made as WRLM 1\.0 is on the bus as RSTN 1\.0/);
    });
  });

test('sixteen workers of one process, one sender to the service, each get their answer',
  { skip, timeout: 4 * LIMIT_MS }, async (t) => {
    await withBuses(1, async ([address], spawnChild) => {
      const service = spawnChild(launch(process.execPath, ['-e', `
        const { OstrelAdapter } = require('./index.js');
        const adapter = new OstrelAdapter('QOVR', '1.0');
        adapter.setServerDetails(true, '{"port":43123}');
        console.log('service ready');
        process.stdin.on('end', () => adapter.close());
        process.stdin.resume();
      `], { address, stdin: 'pipe', timeoutMs: 4 * LIMIT_MS }));
      await nextLine(service, /^service ready$/);
      const WORKERS = 16;
      const RUNS = 10;
      const answeredPerRun = [];
      const slowest = [];
      // Each run is a new process, so a new sender with a full budget: sixteen requests
      // at once are more than its burst.
      for (let run = 0; run < RUNS; run++) {
        const result = await runChild(`
          const { Worker } = require('node:worker_threads');
          const source = \`
            const { parentPort } = require('node:worker_threads');
            const { connect } = require('./index.js');
            (async () => {
              const adapter = await connect('corvelle-test', '1.0');
              const asked = performance.now();
              adapter.getServicePort(() => {
                parentPort.postMessage(performance.now() - asked);
                adapter.close();
              });
            })();
          \`;
          let answered = 0;
          let slowest = 0;
          for (let i = 0; i < ${WORKERS}; i++) {
            new Worker(source, { eval: true }).on('message', (ms) => {
              answered += 1;
              slowest = Math.max(slowest, ms);
            });
          }
          // Generous: only a worker that is never answered takes this long.
          const timer = setTimeout(() => process.exit(0), 15000);
          process.on('exit', () => console.log(JSON.stringify({ answered, slowest })));
          const check = setInterval(() => {
            if (answered === ${WORKERS}) { clearInterval(check); clearTimeout(timer); }
          }, 20);
        `, { timeout: LIMIT_MS / 2, env: { OSTREL_BUS_ADDRESS: address } });
        assert.equal(result.timedOut, false, `run ${run}: ${result.stderr}`);
        const { answered, slowest: ms } = JSON.parse(result.stdout.trim().split('\n').pop());
        answeredPerRun.push(answered);
        slowest.push(Math.round(ms));
      }
      t.diagnostic(`answered per run ${answeredPerRun.join(', ')}; slowest answer per run ${slowest.join(', ')} ms`);
      assert.deepEqual(answeredPerRun, Array(RUNS).fill(WORKERS));
      service.stdin.end();
      assert.deepEqual(await service.exited, { code: 0, signal: null });
    });
  });
