'use strict';
// The bus rule, the address check and what "answers" means have one implementation, in
// the D-Bus library. It is reached from script through the module (lib/busrule.js), from
// the library's own connection (asked through `ostrel-peer --which-bus`), and from the
// command (`corvelle bus`): in every environment of the table all three pick the same
// address for the same reason, and every odd address gets one verdict from every entry
// point. The buses are real dbus-daemons in temporary folders; XDG_RUNTIME_DIR and TMPDIR
// always point into those folders.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startBus, tempDir } = require('./support/privatebus');
const { buildDir, dbusSkipReason, runCli } = require('./support/cli-harness');
const { chooseBus, checkAddress } = require('../../lib/busrule');

const skip = dbusSkipReason() ?? false;
const peer = path.join(buildDir, 'ostrel-peer');

// Only what the row names: no variable of the machine's own session leaks in.
function rowEnv(extra) {
  const env = { PATH: process.env.PATH, LD_PRELOAD: process.env.LD_PRELOAD ?? '' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'CORVELLE_BUILD_DIR']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...extra };
}

function libraryChoice(env) {
  const result = spawnSync(peer, ['--which-bus'], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

let dir;
let runtime; // XDG_RUNTIME_DIR whose "bus" is a live session bus
let live;
let abstract; // a session bus at an abstract socket
let silent; // accepts connections and never answers
let silentServer;

before(async () => {
  if (skip) return;
  dir = tempDir('corvelle-busrule-');
  runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  live = await startBus(runtime);
  abstract = await startBus(dir, { listen: `unix:abstract=${path.join(dir, 'abstract-bus')}` });
  silent = path.join(dir, 'silent');
  silentServer = net.createServer(() => {});
  await new Promise((resolve) => silentServer.listen(silent, resolve));
});

after(async () => {
  silentServer?.close();
  await live?.stop();
  await abstract?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('script, library and command pick the same bus in every environment', { skip }, async () => {
  const uid = process.getuid();
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty, { recursive: true, mode: 0o700 });
  // An XDG_RUNTIME_DIR that others can enter is not the user's own: its "bus" is passed over.
  const open = path.join(dir, 'open');
  fs.mkdirSync(open);
  fs.chmodSync(open, 0o755);
  const openBus = await startBus(open);
  const missing = `unix:path=${path.join(dir, 'no-bus-here')}`;
  const odd = path.join(dir, 'tmp with space, comma;');
  const rows = [
    { name: 'nothing set', env: { TMPDIR: dir },
      address: `unix:path=${dir}/corvelle-${uid}/bus`, source: 'private bus' },
    { name: 'TMPDIR with trailing slashes', env: { TMPDIR: `${dir}///` },
      address: `unix:path=${dir}/corvelle-${uid}/bus`, source: 'private bus' },
    { name: 'TMPDIR that needs escapes', env: { TMPDIR: odd },
      address: `unix:path=${dir}/tmp%20with%20space%2c%20comma%3b/corvelle-${uid}/bus`,
      source: 'private bus' },
    { name: 'XDG_RUNTIME_DIR without a session bus', env: { XDG_RUNTIME_DIR: empty, TMPDIR: dir },
      address: `unix:path=${empty}/corvelle/bus`, source: 'private bus' },
    { name: 'XDG_RUNTIME_DIR with a session bus', env: { XDG_RUNTIME_DIR: runtime },
      address: `unix:path=${runtime}/bus`, source: 'session bus' },
    { name: 'XDG_RUNTIME_DIR open to others, with a bus in it', env: { XDG_RUNTIME_DIR: open },
      address: `unix:path=${open}/corvelle/bus`, source: 'private bus',
      reason: /is not this user's own/ },
    { name: 'DBUS_SESSION_BUS_ADDRESS that answers', env: { DBUS_SESSION_BUS_ADDRESS: live.address },
      address: live.address, source: 'session bus' },
    { name: 'a session bus at an abstract socket',
      env: { DBUS_SESSION_BUS_ADDRESS: abstract.address, TMPDIR: dir },
      address: abstract.address, source: 'session bus' },
    { name: 'DBUS_SESSION_BUS_ADDRESS, second transport answers',
      env: { DBUS_SESSION_BUS_ADDRESS: `${missing};unix:path=${live.socketPath}` },
      address: `${missing};unix:path=${live.socketPath}`, source: 'session bus' },
    { name: 'DBUS_SESSION_BUS_ADDRESS gone: not the socket in XDG_RUNTIME_DIR either',
      env: { DBUS_SESSION_BUS_ADDRESS: missing, XDG_RUNTIME_DIR: runtime },
      address: `unix:path=${runtime}/corvelle/bus`, source: 'private bus' },
    { name: 'a session socket that accepts and stays silent',
      env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${silent}`, TMPDIR: dir },
      address: `unix:path=${dir}/corvelle-${uid}/bus`, source: 'private bus' },
    { name: 'a session address that is not one', env: { DBUS_SESSION_BUS_ADDRESS: 'garbage', TMPDIR: dir },
      address: `unix:path=${dir}/corvelle-${uid}/bus`, source: 'private bus',
      reason: /is not a usable address/ },
    { name: 'a session transport that cannot be tried',
      env: { DBUS_SESSION_BUS_ADDRESS: 'unixexec:path=/bin/true' },
      address: 'unixexec:path=/bin/true', source: 'session bus' },
    { name: 'OSTREL_BUS_ADDRESS before a live session bus',
      env: { OSTREL_BUS_ADDRESS: missing, DBUS_SESSION_BUS_ADDRESS: live.address },
      address: missing, source: 'OSTREL_BUS_ADDRESS' },
    { name: 'an empty OSTREL_BUS_ADDRESS counts as unset',
      env: { OSTREL_BUS_ADDRESS: '', XDG_RUNTIME_DIR: runtime },
      address: `unix:path=${runtime}/bus`, source: 'session bus' },
  ];
  try {
    for (const row of rows) {
      const env = rowEnv(row.env);
      const script = await chooseBus({}, env);
      const library = libraryChoice(env);
      assert.deepEqual({ address: script.address, source: script.source },
        { address: row.address, source: row.source }, `script, ${row.name}`);
      if (row.reason) assert.match(script.reason, row.reason, row.name);
      assert.deepEqual(library, { address: script.address, source: script.source, reason: script.reason },
        `library, ${row.name}`);
      const command = await runCli(['bus', '--json'], env, 20000);
      assert.equal(command.code, 0, `command, ${row.name}: ${command.stderr}`);
      const said = JSON.parse(command.stdout);
      assert.deepEqual({ address: said.address, source: said.source, reason: said.reason },
        { address: script.address, source: script.source, reason: script.reason }, `command, ${row.name}`);
    }
  } finally {
    await openBus.stop();
  }
});

test('an address given by the caller comes before everything', { skip }, async () => {
  const choice = await chooseBus({ address: 'unix:path=/given', optionName: '--bus' },
    rowEnv({ OSTREL_BUS_ADDRESS: live.address }));
  assert.deepEqual(choice, { address: 'unix:path=/given', source: 'option', reason: 'given with --bus' });
});

test('every entry point gives an address one verdict', { skip }, async () => {
  const { waitForBus } = require('../../index');
  const rows = [
    { address: 'unix:path=/tmp/a%00b', why: /%00/ },
    { address: 'unix:abstract=x%00', why: /%00/ },
    { address: 'tcp:host=localhost,port=99999', why: /port 99999/ },
    { address: 'tcp:host=localhost,port=0', why: /port 0/ },
    { address: 'tcp:host=localhost', why: /needs host= and port=/ },
    { address: 'unix:', why: /needs path= or abstract=/ },
    { address: 'unix:path=/a,abstract=b', why: /not both/ },
    { address: 'unix:path=/a,runtime=yes', why: /takes no key runtime/ },
    { address: 'launchd:env=X', why: /not one this library connects to/ },
    { address: 'garbage', why: /not transport:key=value/ },
    { address: abstract.address, valid: true },
    { address: `unix:path=${silent}`, valid: true, answers: false },
  ];
  for (const row of rows) {
    const what = row.address;
    const verdict = checkAddress(row.address);
    assert.equal(verdict.valid, row.valid ?? false, what);
    if (row.why) assert.match(verdict.reason, row.why, what);

    // The command: a usage mistake (exit 2), the same words.
    const command = await runCli(['bus', '--bus', row.address], rowEnv({}), 20000);
    if (row.valid) {
      assert.equal(command.code, 0, `${what}: ${command.stderr}`);
      assert.match(command.stdout, row.answers === false ? /answers now: no/ : /answers now: yes/, what);
    } else {
      assert.equal(command.code, 2, `${what}: ${command.stderr}`);
      assert.ok(command.stderr.includes(verdict.reason), `${what}: ${command.stderr}`);
    }
    const named = await runCli(['apps'], rowEnv({ OSTREL_BUS_ADDRESS: row.address }), 20000);
    assert.equal(named.code, row.valid ? (row.answers === false ? 1 : 0) : 2, `${what}: ${named.stderr}`);

    // The helpers: a coded error at once, or (a valid address) a wait for an answer.
    const waited = await waitForBus({ address: row.address, timeoutMs: 300 }).then(() => null, (e) => e);
    if (!row.valid) assert.equal(waited?.code, 'ERR_CORVELLE_BAD_BUS_ADDRESS', what);
    else if (row.answers === false) assert.equal(waited?.code, 'ERR_CORVELLE_BUS_TIMEOUT', what);
    else assert.equal(waited, null, what);

    // The library itself: refused at once as an invalid argument (code 2), or joined.
    const joined = spawnSync(peer, ['--app', 'VRDT', '--count', '0', '--timeout', '0', '--connect-timeout', '1'],
      { env: rowEnv({ OSTREL_BUS_ADDRESS: row.address }), encoding: 'utf8', timeout: 20000 });
    if (!row.valid) assert.match(joined.stderr, /cannot join the bus \(code 2\)/, what);
    else if (row.answers !== false) assert.equal(joined.status, 0, `${what}: ${joined.stderr}`);
  }
});
