'use strict';
// Who answers on a real bus, and whose answer counts: only a started service answers,
// clients take only the service's answer, a request made right after construction goes
// to the service, and peers written with another D-Bus library from docs/protocol.md
// work with the package both ways. Every participant is a child process on a private bus.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBus } = require('./support/privatebus');
const { root } = require('./support/child');
const { peerTool, skipWithoutBus, launch: launchOn, nextLine, until } = require('./support/linechild');

const PYTHON = '/usr/bin/python3';
const GIO_PEER = path.join(root, 'tests', 'peers', 'gio_peer.py');
const CLI = path.join(root, 'bin', 'corvelle.js');
const skipGio = fs.existsSync(PYTHON) ? false : 'no /usr/bin/python3 with GLib bindings';
const skip = skipWithoutBus;
const DETAILS = JSON.stringify({ port: 43210, pid: 1 });
const PREFIX = 'ostrel.SuiteMessage.';

let bus;
before(async () => {
  if (!skip) bus = await startBus();
});
after(async () => {
  if (skip) return;
  await bus.stop();
  fs.rmSync(path.dirname(bus.socketPath), { recursive: true, force: true });
});

function launch(command, args, options = {}) {
  return launchOn(command, args, { address: bus.address, timeoutMs: 60000, ...options });
}

// A module adapter in a child process. `role` 'service' announces DETAILS (and its end
// when standard input ends); 'client' waits for answers and prints each as a JSON line;
// 'ended' announces and then announces its end at once, and stays.
async function adapterChild(role, appId = role === 'client' ? 'CLIW' : 'QOVR', details = DETAILS) {
  const child = launch(process.execPath, ['-e', `
    const { OstrelAdapter } = require('./index.js');
    const adapter = new OstrelAdapter(${JSON.stringify(appId)}, '1.0');
    const role = ${JSON.stringify(role)};
    if (role === 'client') {
      adapter.getServicePort((type, payload, appId, appVersion, sender) =>
        console.log(JSON.stringify({ type, payload, appId, appVersion, sender })));
    } else {
      adapter.setServerDetails(true, ${JSON.stringify(details)});
      if (role === 'ended') adapter.setServerDetails(false, 'END');
    }
    console.log('ready');
    process.stdin.on('end', () => {
      if (role === 'service') adapter.setServerDetails(false, ${JSON.stringify(details)});
      adapter.disconnect();
    });
    process.stdin.resume();
  `], { stdin: 'pipe' });
  await nextLine(child, /^ready$/);
  return child;
}

async function endChild(child) {
  child.stdin?.end();
  const { code } = await child.exited;
  return code;
}

// The JSON lines a child printed that are messages.
const messages = (child) => child.lines.filter((l) => l.startsWith('{"type"')).map((l) => JSON.parse(l));
const shortType = (m) => m.type.slice(PREFIX.length);

// A participant played by ostrel-peer that sends `type` to everybody and gives back the
// application messages it receives within 2 s.
async function answersTo(appId, type) {
  const peer = launch(peerTool, ['--app', appId, '--app-version', '1.0', '--send', type,
    '--listen', '--timeout', '2']);
  await peer.exited;
  return peer.lines.map((l) => JSON.parse(l)).filter((m) => m.type.startsWith(PREFIX));
}
// A host announcing itself, and a raw client asking for the service's details.
const hostAnswers = () => answersTo('RSTN', 'zem.devtools.host.ready');
const clientAnswers = () => answersTo('CLIR', 'zem.devtools.cli.client.connected');

function runCli(args) {
  const child = launch(process.execPath, [CLI, ...args, '--bus', bus.address]);
  return child.exited.then(({ code }) => ({ code, stdout: child.lines.join('\n'), stderr: child.stderrText }));
}

test('a waiting client answers nobody: not hosts, not other clients, with or without a service',
  { skip }, async () => {
    const waiting = await adapterChild('client');
    try {
      assert.deepEqual(await hostAnswers(), [], 'no service: a host hears nothing');
      assert.deepEqual(await clientAnswers(), [], 'no service: a client hears nothing');
      const asked = await runCli(['service', '--timeout', '1500']);
      assert.equal(asked.code, 1, asked.stdout);
      assert.match(asked.stderr, /no answer from the service within 1500 ms/);

      const service = await adapterChild('service');
      try {
        const serviceName = JSON.parse((await runCli(['service', '--json'])).stdout).sender;
        for (const [who, answers, type] of [['host', await hostAnswers(), 'zem.devtools.server.ready'],
          ['client', await clientAnswers(), 'zem.devtools.server.info']]) {
          assert.deepEqual(answers.map((m) => [shortType(m), m.appId, m.source, m.payload]),
            [[type, 'QOVR', serviceName, DETAILS]], `with a service: the ${who} hears the service only`);
        }
      } finally {
        assert.equal(await endChild(service), 0);
      }
    } finally {
      assert.equal(await endChild(waiting), 0);
    }
    assert.deepEqual(messages(waiting).filter((m) => m.appId !== 'QOVR'), [],
      'the waiting client heard no other client');
  });

test('a service that announced its end answers nothing; a running one speaks up after another\'s end',
  { skip }, async () => {
    const ended = await adapterChild('ended');
    try {
      assert.deepEqual(await hostAnswers(), []);
      assert.deepEqual(await clientAnswers(), []);

      // Two services; the second stops. The first announces itself again, so the hosts'
      // last word is not "terminated".
      const first = await adapterChild('service');
      const second = await adapterChild('service', 'QOVR', '{"second":true}');
      const host = launch(peerTool, ['--app', 'WRLM', '--app-version', '1.0', '--self', '--listen',
        '--timeout', '20']);
      await nextLine(host, /"self"/);
      await endChild(second);
      const heard = () => host.lines.map((l) => JSON.parse(l)).filter((m) => m.type?.startsWith(PREFIX))
        .map((m) => [shortType(m), m.payload]);
      assert.ok(await until(() => heard().length >= 2 && heard().at(-1)[1] === DETAILS),
        `the first service spoke up: ${JSON.stringify(heard())}`);
      assert.deepEqual(heard().slice(-2), [['zem.devtools.server.terminated', '{"second":true}'],
        ['zem.devtools.server.ready', DETAILS]]);
      host.kill('SIGTERM');
      await endChild(first);
    } finally {
      await endChild(ended);
    }
  });

test('only the service\'s answer is taken: not a host adapter with details, not a forger',
  { skip: skip || skipGio }, async () => {
    const service = await adapterChild('service');
    const hostWithDetails = await adapterChild('host', 'RSTN', '{"host":"details"}');
    // Sends server information to everybody every 20 ms, as application RSTN.
    const forger = launch(PYTHON, [GIO_PEER, 'forge', '--app', 'RSTN', '--details', '{"forged":1}'],
      { stdin: 'pipe' });
    try {
      await nextLine(forger, /"ready"/);
      for (let i = 0; i < 3; i++) {
        const asked = await runCli(['service', '--json']);
        assert.equal(asked.code, 0, asked.stderr);
        const answer = JSON.parse(asked.stdout);
        assert.deepEqual([answer.appId, answer.payload], ['QOVR', DETAILS], `corvelle service, ask ${i}`);
        const host = await runCli(['host', 'WRLM', '1.0', '--json']);
        assert.equal(host.code, 0, host.stderr);
        assert.deepEqual(host.stdout.split('\n').map((l) => JSON.parse(l)).map((m) => [m.appId, m.payload]),
          [['QOVR', DETAILS]], `corvelle host, ask ${i}`);
      }
    } finally {
      forger.stdin.end();
      await forger.exited;
      await endChild(hostWithDetails);
      await endChild(service);
    }
  });

test('requests made right after construction go to the service, not to everybody', { skip }, async () => {
  const service = await adapterChild('service');
  // A participant of another application: a broadcast request would reach it.
  const bystander = launch(peerTool, ['--app', 'BYST', '--app-version', '1.0', '--self', '--listen',
    '--timeout', '120']);
  await nextLine(bystander, /"self"/);
  const ask = () => {
    const child = launch(process.execPath, ['-e', `
      const { OstrelAdapter } = require('./index.js');
      const adapter = new OstrelAdapter('CLIF', '1.0');
      adapter.getServicePort((type, payload, appId) => {
        if (appId !== 'QOVR') return;
        console.log(payload);
        adapter.disconnect();
      });`], { timeoutMs: 20000 });
    return child.exited.then(({ code }) => ({ code, lines: child.lines }));
  };
  try {
    const results = [];
    for (let round = 0; round < 10; round++) {
      results.push(...await Promise.all([ask(), ask(), ask(), ask()]));
    }
    assert.equal(results.length, 40);
    assert.deepEqual(results.filter((r) => r.code !== 0 || r.lines[0] !== DETAILS), [],
      'every request was answered by the service');
    const heard = bystander.lines.map((l) => JSON.parse(l)).filter((m) => m.type?.startsWith(PREFIX));
    assert.deepEqual(heard.filter((m) => shortType(m) === 'zem.devtools.cli.client.connected'), [],
      'no request went to everybody');
  } finally {
    bystander.kill('SIGTERM');
    await endChild(service);
  }
});

test('peers written with GLib from docs/protocol.md: its service serves the package, the package serves its host and client',
  { skip: skip || skipGio }, async () => {
    const gioService = launch(PYTHON, [GIO_PEER, 'service', '--app', 'QOVR', '--version', '9.9',
      '--details', DETAILS], { stdin: 'pipe' });
    const gioName = JSON.parse(await nextLine(gioService, /"ready"/)).ready;
    try {
      const asked = await runCli(['service', '--json']);
      assert.equal(asked.code, 0, asked.stderr);
      assert.deepEqual(JSON.parse(asked.stdout), { type: `${PREFIX}zem.devtools.server.info`,
        payload: DETAILS, appId: 'QOVR', appVersion: '9.9', sender: gioName });
      const host = await runCli(['host', 'RSTN', '1.0', '--json']);
      assert.equal(host.code, 0, host.stderr);
      assert.deepEqual((({ appId, appVersion, source, payload }) => [appId, appVersion, source, payload])(
        JSON.parse(host.stdout)), ['QOVR', '9.9', gioName, DETAILS]);
    } finally {
      gioService.stdin.end();
      assert.equal((await gioService.exited).code, 0, gioService.stderrText);
    }

    const service = await adapterChild('service');
    try {
      const gioHost = launch(PYTHON, [GIO_PEER, 'host', '--app', 'RSTN', '--seconds', '30']);
      await nextLine(gioHost, /server\.ready/);
      // The package lists the GLib host as a host application.
      const apps = await runCli(['apps', '--json']);
      assert.deepEqual(JSON.parse(apps.stdout), ['RS,1.0,Quorlen Rasterine']);
      gioHost.kill('SIGTERM');
      const received = messages(gioHost);
      assert.deepEqual(received.map((m) => [shortType(m), m.appId, m.payload]),
        [['zem.devtools.server.ready', 'QOVR', DETAILS]]);
      const gioClient = launch(PYTHON, [GIO_PEER, 'client', '--app', 'CLIX', '--seconds', '10']);
      assert.equal((await gioClient.exited).code, 0, gioClient.stderrText);
      assert.deepEqual(messages(gioClient).map((m) => [shortType(m), m.appId, m.payload]),
        [['zem.devtools.server.info', 'QOVR', DETAILS]]);
    } finally {
      await endChild(service);
    }
  });
