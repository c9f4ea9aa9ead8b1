'use strict';
// A service adapter on a real private bus with peers that try to slow it down or starve
// everyone else: names whose holders never answer, a host announcing itself as fast as it
// can while hosts of its application are stopped, and a peer sending random messages.
// Every child runs with a time limit; the bounds asserted are the ones documented in
// docs/protocol.md.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startBus } = require('./support/privatebus');
const { buildDir, peerTool, skipWithoutBus, launch, nextLine, until } = require('./support/linechild');

const hostile = path.join(buildDir, 'ostrel-hostile-peer');
const skip = skipWithoutBus || (fs.existsSync(hostile) ? false : 'ostrel-hostile-peer is not built');
const DETAILS = JSON.stringify({ port: 43123, pid: 3 });
const LIMIT_MS = 120000;
// Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before
// it is used again, which would hide a growing queue behind the sanitizer's own. The
// service gets a small quarantine there, and the memory bound counts it.
const SANITIZED = Boolean(process.env.CORVELLE_SANITIZE);
const QUARANTINE_MB = 16;
const serviceEnv = SANITIZED
  ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=${QUARANTINE_MB}` }
  : {};

// The service: constructs its adapter, says how long that took, and answers `apps` and
// `rss` on standard input. Its details are the given text, or with `padBytes` that many
// bytes more (made in the child: a command line cannot carry 900 KiB).
function startService(address, details = DETAILS, padBytes = 0) {
  return launch(process.execPath, ['-e', `
    const { OstrelAdapter } = require('./index.js');
    const started = performance.now();
    const adapter = new OstrelAdapter('QOVR', '1.0');
    console.log('service ready ' + (performance.now() - started).toFixed(1));
    adapter.setServerDetails(true, ${padBytes ? `JSON.stringify({ port: 43123, pad: 'p'.repeat(${padBytes}) })`
    : JSON.stringify(details)});
    require('node:readline').createInterface({ input: process.stdin }).on('line', (line) => {
      if (line === 'apps') console.log('apps ' + JSON.stringify(adapter.getAppsList()));
      if (line === 'rss') console.log('rss ' + process.memoryUsage.rss());
    }).on('close', () => adapter.disconnect());
  `], { address, stdin: 'pipe', timeoutMs: LIMIT_MS, env: serviceEnv });
}

// The answer to `command`. Diagnostic lines come from the library's thread and may split
// a line of script output, so the answer is looked for anywhere in a line.
async function ask(service, command) {
  const from = service.lines.length;
  service.stdin.write(command + '\n');
  const pattern = new RegExp(`${command} (.*)$`);
  return pattern.exec(await nextLine(service, pattern, { from }))[1];
}

// A host that announces itself once; milliseconds from its announcement to the answer,
// as the host measured them.
async function hostAnswered(address, version, timeoutMs = 5000) {
  const host = launch(hostile, ['probe', 'RSTN', version], { address, timeoutMs: 30000 });
  try {
    return Number((await nextLine(host, /^answered /, { timeoutMs })).split(' ')[1]);
  } finally {
    host.kill('SIGKILL');
    await host.exited;
  }
}

async function withBus(body) {
  const dir = tempDir('corvelle-hostile-');
  const bus = await startBus(dir);
  const children = [];
  const spawnChild = (child) => { children.push(child); return child; };
  try {
    await body(bus.address, spawnChild);
  } finally {
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) {
        c.kill('SIGCONT');
        c.kill('SIGKILL');
      }
      await c.exited;
    }
    await bus.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('names whose holders never answer hold up nothing', { skip, timeout: LIMIT_MS }, async (t) => {
  await withBus(async (address, spawnChild) => {
    const holders = spawnChild(launch(hostile, ['hold', '50', '1'], { address, timeoutMs: LIMIT_MS }));
    await nextLine(holders, /^ready$/);
    const service = spawnChild(startService(address));
    const constructed = Number((await nextLine(service, /^service ready /)).split(' ')[2]);
    const hostMs = await hostAnswered(address, '1.0');
    const client = spawnChild(launch(process.execPath, ['-e', `
      const { OstrelAdapter } = require('./index.js');
      const started = performance.now();
      const adapter = new OstrelAdapter('QOVRCLI', '1.0');
      const constructed = performance.now();
      adapter.getServicePort(() => {
        console.log('client ' + JSON.stringify({ construct: constructed - started, answer: performance.now() - constructed }));
        adapter.disconnect();
      });
    `], { address, timeoutMs: 20000 }));
    const times = JSON.parse((await nextLine(client, /^client /)).slice(7));
    t.diagnostic(`with 50 silent holders: service constructed in ${constructed} ms, host answered in ${hostMs} ms, ` +
      `client constructed in ${times.construct.toFixed(1)} ms and answered in ${times.answer.toFixed(1)} ms`);
    // Waiting on the holders would cost the 2 s call timeout; about 100 ms is the listing's
    // patience. The bound lies between, with room for a busy machine and the sanitizer.
    const BOUND_MS = 1000;
    assert.ok(constructed < BOUND_MS, `service constructed in ${constructed} ms`);
    assert.ok(hostMs < BOUND_MS, `host answered in ${hostMs} ms`);
    assert.ok(times.construct < BOUND_MS, `client constructed in ${times.construct} ms`);
    assert.ok(times.answer < BOUND_MS, `client answered in ${times.answer} ms`);
    service.stdin.end();
  });
});

test('with thousands of silent names and a peer that keeps causing listings, real hosts stay listed',
  { skip, timeout: LIMIT_MS }, async (t) => {
    await withBus(async (address, spawnChild) => {
      const holders = spawnChild(launch(hostile, ['hold', '50', '63'], { address, timeoutMs: LIMIT_MS }));
      await nextLine(holders, /^ready$/, { timeoutMs: 30000 });
      const service = spawnChild(startService(address));
      await nextLine(service, /^service ready /);
      const churn = spawnChild(launch(hostile, ['churn'], { address, timeoutMs: LIMIT_MS }));
      await nextLine(churn, /^ready$/);
      // A long form and, with texts too long for a bus name, a short form.
      const longVersion = 'v'.repeat(250);
      const expected = ['RS,1.0,Quorlen Rasterine', `WL,${longVersion},Quorlen WL`];
      for (const [app, version] of [['RSTN', '1.0'], ['WRLM', longVersion]]) {
        const host = spawnChild(launch(peerTool, ['--app', app, '--app-version', version, '--self', '--listen',
          '--timeout', '100'], { address, timeoutMs: LIMIT_MS }));
        await nextLine(host, /"self"/);
      }
      const firstListed = {};
      const missing = {};
      let samples = 0;
      const started = Date.now();
      // Long enough for a full round (every 5 s) and the first back-off of the silent names.
      while (Date.now() - started < 12000) {
        const apps = JSON.parse(await ask(service, 'apps'));
        samples += 1;
        for (const entry of expected) {
          if (apps.includes(entry)) firstListed[entry] ??= samples;
          else if (firstListed[entry] !== undefined) missing[entry] = (missing[entry] ?? 0) + 1;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      t.diagnostic(`${samples} samples; first listed at sample ${JSON.stringify(Object.values(firstListed))}; ` +
        `missing afterwards ${JSON.stringify(missing)}`);
      for (const entry of expected) assert.notEqual(firstListed[entry], undefined, `${entry.slice(0, 20)} was listed`);
      assert.deepEqual(missing, {}, 'listed in every sample after the first listing');
      service.stdin.end();
    });
  });

// Two processes that keep both cores of the machine busy while `body` runs: the bounds
// below must hold on a loaded machine, not only on a quiet one.
async function underLoad(body) {
  const burners = [0, 1].map(() => launch(process.execPath, ['-e', `
    console.log('burning');
    for (;;) Math.sqrt(Math.random());
  `], { timeoutMs: 4 * LIMIT_MS }));
  try {
    for (const burner of burners) await nextLine(burner, /^burning$/);
    return await body();
  } finally {
    for (const burner of burners) burner.kill('SIGKILL');
    for (const burner of burners) await burner.exited;
  }
}

test('a flooding host with stopped hosts of its application starves nobody, on a busy machine',
  { skip, timeout: 4 * LIMIT_MS }, async (t) => {
    // Memory the service may gain during the flood: the answers the flooder's budget lets
    // through while the bus copies them (at most one burst of 4 MiB, or one answer larger
    // than that, 10 times 900 KiB), what sd-bus keeps of the flood it reads, and the
    // script heap; under the sanitizer also its quarantine, and the red zones and shadow
    // around every allocation are allowed as much again.
    const RSS_BOUND = (SANITIZED ? 2 * 48 + QUARANTINE_MB : 48) * 1024 * 1024;
    // Every answer goes to the flooder's application: 10 endpoints (nine stopped hosts and
    // the flooder), so the budget in bytes times destinations, and answers that go a part
    // at a time, are what keep the flooder's answers from holding up the probe's.
    //
    // With 900 KiB details the probe's own answer is what takes long: the bus daemon moves
    // a large message in small pieces between the flood's messages. Measured on a busy
    // 2-core machine with the flooder not answered at all: 0.3 to 1.5 s; with its answers
    // in parts: 0.23 to 2.1 s over ten runs (mostly under 1 s). That case is held to 3 s:
    // a bound on the wait that catches a backlog building up, not the 1 s of the others,
    // which the bus daemon alone does not keep there.
    const cases = [
      { name: 'small details', padBytes: 0, probeMs: 1000 },
      { name: '64 KiB details', padBytes: 64 * 1024, probeMs: 1000 },
      { name: '900 KiB details', padBytes: 900 * 1024, probeMs: 3000 },
    ].map((c) => ({ ...c, probeMs: SANITIZED ? 2 * c.probeMs : c.probeMs }));
    // (Under the sanitizer the service is several times slower: twice the bound there.)
    await underLoad(async () => {
      for (const { name, padBytes, probeMs } of cases) await withBus(async (address, spawnChild) => {
        const service = spawnChild(startService(address, DETAILS, padBytes));
        await nextLine(service, /^service ready /);
        for (let i = 0; i < 9; i++) {
          const stopped = spawnChild(launch(peerTool, ['--app', 'RSTN', '--app-version', '1.0', '--self', '--listen',
            '--timeout', '100'], { address, timeoutMs: LIMIT_MS }));
          await nextLine(stopped, /"self"/);
          stopped.kill('SIGSTOP');
        }
        assert.ok(await until(async () => JSON.parse(await ask(service, 'apps')).length === 9), 'the stopped hosts are listed');
        const before = Number(await ask(service, 'rss'));
        const flood = spawnChild(launch(hostile, ['flood', 'RSTN', '1.0'], { address, timeoutMs: LIMIT_MS }));
        await nextLine(flood, /^ready$/);
        let peak = before;
        const probes = [];
        for (let round = 0; round < 5; round++) {
          await new Promise((resolve) => setTimeout(resolve, 1000));
          // A probe that waits longer is measured still, up to the time limit of one.
          probes.push(await hostAnswered(address, '2.0', 20000));
          peak = Math.max(peak, Number(await ask(service, 'rss')));
        }
        flood.kill('SIGKILL');
        await flood.exited;
        const after = await hostAnswered(address, '3.0', 20000);
        t.diagnostic(`${name}: probes answered in ${probes.join(', ')} ms during the flood, ${after} ms after; ` +
          `service RSS ${(before / 1048576).toFixed(1)} MB before, peak ${(peak / 1048576).toFixed(1)} MB`);
        for (const ms of probes) assert.ok(ms < probeMs, `${name}: a probe answered in ${ms} ms during the flood`);
        assert.ok(peak - before <= RSS_BOUND, `${name}: the service grew by ${((peak - before) / 1048576).toFixed(1)} MB`);
        assert.ok(after < probeMs, `${name}: answered ${after} ms after the flood`);
        service.stdin.end();
      });
    });
  });

test('random messages make a bounded number of log lines', { skip, timeout: LIMIT_MS }, async (t) => {
  await withBus(async (address, spawnChild) => {
    const service = spawnChild(startService(address));
    await nextLine(service, /^service ready /);
    const probe = spawnChild(launch(peerTool, ['--app', 'PROBE', '--list'], { address, timeoutMs: 20000 }));
    const serviceId = JSON.parse(await nextLine(probe, /"QOVR"/)).endpoint;
    const started = Date.now();
    const peer = spawnChild(launch(hostile, ['random', '20000', serviceId], { address, timeoutMs: LIMIT_MS }));
    await nextLine(peer, /^done$/, { timeoutMs: 60000 });
    // Until the service has read it all: it answers a host only after the messages before.
    const after = await hostAnswered(address, '1.0', 20000);
    const seconds = (Date.now() - started) / 1000;
    const logLines = service.lines.filter((l) => /^Info:ostreladapter: /.test(l));
    const distinct = new Set(logLines.map((l) => l.replace(/ \(repeated \d+ times\)/, '')));
    t.diagnostic(`${logLines.length} log lines (${distinct.size} distinct) in ${seconds.toFixed(1)} s; ` +
      `a host answered ${after} ms after joining`);
    for (const line of logLines) assert.match(line, /^Info:ostreladapter: .* \([^ ]+\.cpp\.OstrelAdapter::\w+\.\d+\)$/);
    // Each distinct line at most once a second, and its count once more when it stops.
    assert.ok(logLines.length <= distinct.size * (Math.ceil(seconds) + 2),
      `${logLines.length} lines for ${distinct.size} distinct ones in ${seconds} s`);
    assert.ok(after < 1000, `a host answered ${after} ms after joining`);
    service.stdin.end();
  });
});
