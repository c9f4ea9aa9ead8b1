'use strict';
// Whose bus: the buses the rule finds by itself (the per-user private bus, the session
// bus in XDG_RUNTIME_DIR) are joined and signalled only when they are the user's own.
// The other user is uid 65534, played with setpriv (no users are created); it makes the
// folder, the socket or the server that the user is offered. Each fake server answers the
// opening of the authentication as a bus would and reports every byte it gets: nothing
// may reach it. Every entry point (the command, the helpers, the library, `corvelle
// start`) refuses in the same words.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  root, buildDir, dbusSkipReason, tempDir, startBus, userEnv, runCli, startService, Running,
  processGone, waitGone,
} = require('./support/cli-harness');

const OTHER = ['--reuid', '65534', '--regid', '65534', '--clear-groups'];
const REFUSAL = /refused the bus at unix:path=\S+: it is not this user's own \(.+\); remove what is there if you did not make it, or name the bus to use/;

function setprivSkipReason() {
  if (process.getuid() !== 0) return 'needs root to act as a second uid';
  const probe = spawnSync('setpriv', [...OTHER, process.execPath, '-e', ''], { timeout: 10000 });
  return probe.status === 0 ? null : 'setpriv cannot run a process as uid 65534 here';
}
const skip = dbusSkipReason() ?? setprivSkipReason() ?? false;
const peer = path.join(buildDir, 'ostrel-peer');
const uid = process.getuid();

// A server run as uid 65534 at `socketPath` (after making `dir`, mode 0755, when given)
// that answers like a bus and writes "got N" for every N bytes it receives.
const FAKE_SERVER = `
const net = require('node:net');
const fs = require('node:fs');
const [socketPath, dir] = process.argv.slice(1);
if (dir) { fs.mkdirSync(dir); fs.chmodSync(dir, 0o755); }
net.createServer((c) => c.on('data', (d) => {
  process.stdout.write('got ' + d.length + '\\n');
  c.write('REJECTED EXTERNAL\\r\\n');
})).listen(socketPath, () => process.stdout.write('listening\\n'));
`;

async function fakeServer(socketPath, dir) {
  const server = new Running('setpriv',
    [...OTHER, process.execPath, '-e', FAKE_SERVER, socketPath, ...(dir ? [dir] : [])], { env: process.env });
  await server.waitFor(/^listening$/m, 10000);
  return server;
}

function asOther(code, ...args) {
  const result = spawnSync('setpriv', [...OTHER, process.execPath, '-e', code, ...args],
    { encoding: 'utf8', timeout: 10000 });
  assert.equal(result.status, 0, result.stderr);
}

// A TMPDIR that both users can write in, as /tmp is.
function sharedTmp() {
  const dir = tempDir('corvelle-owner-');
  fs.chmodSync(dir, 0o1777);
  return dir;
}

// The helpers of the package, in a child process with this environment.
function waitForBusIn(env) {
  const code = `require(${JSON.stringify(path.join(root, 'index.js'))}).waitForBus({ timeoutMs: 3000 })` +
    '.then(() => console.log("joined"), (e) => console.log(e.code + " " + e.message))';
  return spawnSync(process.execPath, ['-e', code], { env, encoding: 'utf8', timeout: 20000 }).stdout;
}

// Every entry point refuses the private bus of this environment, in the same words.
async function assertRefusedEverywhere(env, what) {
  const shown = await runCli(['bus', '--json'], env);
  assert.equal(shown.code, 0, `${what}, bus: ${shown.stderr}`);
  const said = JSON.parse(shown.stdout);
  assert.equal(said.answers, false, `${what}, bus`);
  assert.equal(said.state, 'foreign', `${what}, bus`);
  assert.match(said.why, REFUSAL, `${what}, bus`);
  for (const command of [['apps'], ['service']]) {
    const result = await runCli(command, env);
    assert.equal(result.code, 1, `${what}, ${command[0]}`);
    assert.equal(result.stderr, `corvelle: ${said.why}\n`, `${what}, ${command[0]}: the same words`);
  }
  const helpers = waitForBusIn(env);
  assert.equal(helpers, `ERR_CORVELLE_NOT_OWN_BUS ${said.why}\n`, `${what}, helpers`);
  const library = spawnSync(peer, ['--app', 'OWNR', '--count', '0', '--timeout', '0', '--connect-timeout', '2'],
    { env, encoding: 'utf8', timeout: 20000 });
  assert.notEqual(library.status, 0, `${what}, library`);
  assert.ok(library.stderr.includes(`ostrel: ${said.why}`), `${what}, library: ${library.stderr}`);
  const start = await startService([], env).exit(20000);
  assert.equal(start.code, 1, `${what}, start: ${start.stdout}`);
  assert.match(start.stderr, REFUSAL, `${what}, start`);
  assert.doesNotMatch(start.stdout, /dbus-daemon pid/, `${what}, start made no bus`);
}

describe('a bus that is not the user\'s own', { skip }, () => {
  let decoy; // another dbus-daemon of the user's, which nothing here may signal
  before(async () => {
    decoy = await startBus();
  });
  after(async () => {
    await decoy?.stop();
  });

  const cases = [
    {
      name: 'a folder of another user at the private bus\'s path, with its server',
      async make(home, dir) {
        return fakeServer(path.join(dir, 'bus'), dir);
      },
    },
    {
      name: 'a socket of another user in the user\'s folder',
      async make(home, dir) {
        fs.mkdirSync(dir, { mode: 0o700 });
        fs.chmodSync(dir, 0o777); // open once, as an older version left it
        const server = await fakeServer(path.join(dir, 'bus'));
        fs.chmodSync(dir, 0o700);
        return server;
      },
    },
    {
      name: 'a server running as another user behind a socket of the user\'s',
      async make(home, dir) {
        const theirs = path.join(home, 'theirs');
        asOther(`require('node:fs').mkdirSync(${JSON.stringify(theirs)})`);
        const server = await fakeServer(path.join(theirs, 'bus'));
        fs.mkdirSync(dir, { mode: 0o700 });
        fs.renameSync(path.join(theirs, 'bus'), path.join(dir, 'bus'));
        fs.lchownSync(path.join(dir, 'bus'), uid, uid);
        return server;
      },
    },
    {
      name: 'a link at the folder\'s path, to a folder of the user where the user\'s bus runs',
      async make(home, dir) {
        const target = path.dirname(decoy.socketPath);
        asOther(`require('node:fs').symlinkSync(${JSON.stringify(target)}, ${JSON.stringify(dir)})`);
        return null;
      },
    },
    {
      name: 'a session bus of another user in XDG_RUNTIME_DIR, and its private bus folder',
      runtime: true,
      async make(home, dir) {
        // The whole XDG_RUNTIME_DIR is the other user's: neither its "bus" nor the private
        // bus folder in it may be used.
        const runtime = path.dirname(dir);
        const server = await fakeServer(path.join(runtime, 'bus'), runtime);
        asOther(`const fs = require('node:fs'); fs.mkdirSync(${JSON.stringify(dir)}, { mode: 0o700 })`);
        return server;
      },
    },
  ];
  for (const row of cases) {
    test(row.name, async () => {
      const home = sharedTmp();
      const dir = row.runtime ? path.join(home, 'run', 'corvelle') : path.join(home, `corvelle-${uid}`);
      const env = userEnv(home, row.runtime ? { XDG_RUNTIME_DIR: path.dirname(dir) } : {});
      const before = fs.readdirSync(path.dirname(decoy.socketPath)).sort();
      let server = null;
      try {
        server = await row.make(home, dir);
        await assertRefusedEverywhere(env, row.name);
        if (row.runtime) {
          const { stdout } = await runCli(['bus'], env);
          assert.match(stdout, /passed over: refused the bus at unix:path=\S+\/run\/bus/, 'the session bus is said to be passed over');
        }
        if (server) assert.doesNotMatch(server.stdout, /got/, 'nothing was sent to the other user\'s server');
        assert.equal(processGone(decoy.pid), false, 'the user\'s other bus was not signalled');
        assert.deepEqual(fs.readdirSync(path.dirname(decoy.socketPath)).sort(), before, 'nothing written through the link');
      } finally {
        server?.kill('SIGKILL');
        await server?.exit();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }

  test('a folder of the user inside a folder of another user: refused, nothing started', async () => {
    const home = sharedTmp();
    const runtime = path.join(home, 'run');
    asOther(`require('node:fs').mkdirSync(${JSON.stringify(runtime)}, { mode: 0o777 })`);
    fs.mkdirSync(path.join(runtime, 'corvelle'), { mode: 0o700 });
    const env = userEnv(home, { XDG_RUNTIME_DIR: runtime });
    try {
      const said = JSON.parse((await runCli(['bus', '--json'], env)).stdout);
      assert.equal(said.state, 'foreign');
      assert.match(said.why, /corvelle is in \S+\/run, which belongs to uid 65534/);
      const start = await startService([], env).exit(20000);
      assert.equal(start.code, 1, start.stdout);
      assert.equal(start.stderr, `corvelle: ${said.why}\n`);
      assert.deepEqual(fs.readdirSync(path.join(runtime, 'corvelle')), [], 'nothing made in it');
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('entries planted by another user: the folder is refused, nothing is signalled or overwritten', async () => {
    const victim = path.join(tempDir('corvelle-victim-'), 'notes');
    fs.writeFileSync(victim, 'the user\'s own\n');
    for (const [entry, plant] of [
      ['owner', (dir) => fs.writeFileSync(path.join(dir, 'owner'), `${decoy.pid} 1\n`)],
      ['daemon.log', (dir) => fs.symlinkSync(victim, path.join(dir, 'daemon.log'))],
    ]) {
      const home = sharedTmp();
      const dir = path.join(home, `corvelle-${uid}`);
      fs.mkdirSync(dir, { mode: 0o700 });
      plant(dir);
      fs.lchownSync(path.join(dir, entry), 65534, 65534);
      try {
        const start = await startService([], userEnv(home)).exit(20000);
        assert.equal(start.code, 1, entry);
        assert.match(start.stderr, new RegExp(`holds ${entry.replace('.', '\\.')}, which belongs to uid 65534`), entry);
        assert.match(start.stderr, REFUSAL, entry);
        assert.equal(processGone(decoy.pid), false, `${entry}: the user's other bus was not signalled`);
        assert.equal(fs.readFileSync(victim, 'utf8'), 'the user\'s own\n', `${entry}: nothing overwritten`);
      } finally {
        fs.rmSync(home, { recursive: true, force: true });
      }
    }
  });
});

describe('the user\'s own leftovers', { skip: dbusSkipReason() ?? false }, () => {
  test('a log that is a link and an owner record naming another daemon: neither is followed', async () => {
    const decoy = await startBus();
    const home = tempDir('corvelle-home-');
    const dir = path.join(home, `corvelle-${uid}`);
    const victim = path.join(home, 'notes');
    fs.writeFileSync(victim, 'the user\'s own\n');
    fs.mkdirSync(dir, { mode: 0o700 });
    fs.symlinkSync(victim, path.join(dir, 'daemon.log'));
    fs.writeFileSync(path.join(dir, 'owner'), `${decoy.pid} 1\n`);
    const service = startService([], userEnv(home));
    let daemonPid;
    try {
      await service.waitFor(/^ready: /m);
      daemonPid = Number(/dbus-daemon pid (\d+)/.exec(service.stdout)[1]);
      assert.equal(fs.readFileSync(victim, 'utf8'), 'the user\'s own\n', 'the log went to a file of its own');
      assert.ok(fs.lstatSync(path.join(dir, 'daemon.log')).isFile(), 'the log is a file now');
      // The record is rewritten to name the other daemon while the service runs: at the
      // stop, the server at the socket is not the one named, so nothing is signalled.
      fs.writeFileSync(path.join(dir, 'owner'), `${decoy.pid} ${service.child.pid}\n`);
      service.kill('SIGINT');
      const ended = await service.exit();
      assert.equal(ended.code, 0, ended.stderr);
      assert.equal(processGone(decoy.pid), false, 'the daemon named by the record was not signalled');
      assert.equal(processGone(daemonPid), false, 'the bus that was not recorded is left running');
    } finally {
      service.kill('SIGKILL');
      if (daemonPid && !processGone(daemonPid)) process.kill(daemonPid, 'SIGTERM');
      await decoy.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('messages: a wait cut short by --timeout, and a private bus under another XDG_RUNTIME_DIR', async () => {
    const home = tempDir('corvelle-home-');
    const service = startService([], userEnv(home));
    try {
      await service.waitFor(/^ready: /m);
      const hurried = await runCli(['service', '--timeout', '1'], userEnv(home));
      if (hurried.code !== 0) {
        assert.equal(hurried.code, 1, hurried.stderr);
        assert.match(hurried.stderr, /--timeout 1 ms|within 1 ms/, 'says the time limit ran out');
        assert.doesNotMatch(hurried.stderr, /no bus to join/, 'not "no bus"');
      }
      // Another shell, with an XDG_RUNTIME_DIR of its own: told where the bus is, and how
      // to reach it, instead of being sent to start a second one.
      const runtime = path.join(home, 'run');
      fs.mkdirSync(runtime, { mode: 0o700 });
      const socket = path.join(home, `corvelle-${uid}`, 'bus');
      const elsewhere = await runCli(['apps'], userEnv(home, { XDG_RUNTIME_DIR: runtime }));
      assert.equal(elsewhere.code, 1, elsewhere.stderr);
      assert.ok(elsewhere.stderr.includes(`a private bus of this user runs at ${socket}`), elsewhere.stderr);
      assert.ok(elsewhere.stderr.includes(`pass --bus unix:path=${socket}`), elsewhere.stderr);
      assert.doesNotMatch(elsewhere.stderr, /run `corvelle start`/);
      const pointed = await runCli(['service', '--bus', `unix:path=${socket}`],
        userEnv(home, { XDG_RUNTIME_DIR: runtime }));
      assert.equal(pointed.code, 0, `following the advice reaches the service: ${pointed.stderr}`);
    } finally {
      service.kill('SIGINT');
      await service.exit();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('two `corvelle start` at once, ten times: one daemon at a time, none left after both stop', async () => {
    const home = tempDir('corvelle-home-');
    const socket = path.join(home, `corvelle-${uid}`, 'bus');
    // The dbus-daemons that serve this private bus, by their command line.
    const daemons = () => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
      try {
        const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        return cmdline.startsWith('dbus-daemon') && cmdline.includes(`--address=unix:path=${socket}`) &&
          !processGone(Number(pid));
      } catch {
        return false;
      }
    }).map(Number);
    try {
      for (let round = 1; round <= 10; round += 1) {
        const pair = [startService([], userEnv(home)), startService([], userEnv(home))];
        try {
          // Each comes up, or refuses to be a second service beside the other (exit 1).
          const outcomes = await Promise.all(pair.map((s) => s.waitFor(/^ready: /m, 20000)
            .then(() => 'ready', () => 'refused')));
          assert.ok(outcomes.includes('ready'), `round ${round}: one runs`);
          for (const [i, outcome] of outcomes.entries()) {
            if (outcome === 'refused') {
              const refused = await pair[i].exit(20000);
              assert.equal(refused.code, 1, `round ${round}: ${refused.stderr}`);
              assert.match(refused.stderr, /a developer-tools service already answers/);
            }
          }
          assert.equal(daemons().length, 1, `round ${round}: one daemon (${daemons()})`);
          // The running daemon is one that a service of the pair started (a service that
          // finds its bus gone starts it again, and names that one too).
          const named = pair.flatMap((s) => [...s.stdout.matchAll(/dbus-daemon pid (\d+)/g)].map((m) => Number(m[1])));
          assert.deepEqual(daemons(), [...new Set(named)].filter((pid) => daemons().includes(pid)),
            `round ${round}: the daemon is one the pair started:\n${pair.map((s) => s.stdout + s.stderr).join('\n---\n')}`);
          const running = pair.filter((s, i) => outcomes[i] === 'ready');
          for (const s of running) s.kill('SIGINT');
          const ended = await Promise.all(running.map((s) => s.exit(20000)));
          for (const e of ended) assert.equal(e.code, 0, `round ${round}: ${e.stderr}`);
          const left = daemons();
          for (const pid of left) await waitGone(pid);
          assert.deepEqual(daemons(), [], `round ${round}: no daemon left`);
        } finally {
          for (const s of pair) s.kill('SIGKILL');
          for (const pid of daemons()) process.kill(pid, 'SIGTERM');
        }
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
