'use strict';
// The README's way in with nothing exported, XDG_RUNTIME_DIR set or not: `npm start`
// brings up the per-user private bus, `corvelle bus` names it, and the examples join it
// by the package's rule. XDG_RUNTIME_DIR and TMPDIR point into a temporary folder.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir, startBus, userEnv, runCli, npmStart, Running, dbusSkipReason } =
  require('./support/cli-harness');

const skip = dbusSkipReason() ?? false;

function stopDaemonOf(running) {
  const match = /dbus-daemon pid (\d+)/.exec(running.stdout);
  if (!match) return;
  try {
    process.kill(Number(match[1]), 'SIGTERM');
  } catch {
    // Stopped with the service.
  }
}

// The examples in a user's project, where `require('corvelle')` is this package.
function installExamples(home) {
  const app = path.join(home, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(app, 'node_modules', 'corvelle'), 'dir');
  for (const file of ['service.js', 'client.js']) {
    fs.copyFileSync(path.join(root, 'examples', file), path.join(app, file));
  }
  return app;
}

test('the examples on a bus without a service: the client says so, the service answers', { skip },
  async () => {
    const home = tempDir('corvelle-examples-');
    const bus = await startBus(home);
    const app = installExamples(home);
    const env = userEnv(home, { OSTREL_BUS_ADDRESS: bus.address });
    let example = null;
    try {
      // A waiting client of our own on the bus: it must not answer the example client.
      const waiting = new Running(process.execPath, [path.join(app, 'client.js')], { env });
      const client = await new Running(process.execPath, [path.join(app, 'client.js')], { env })
        .exit();
      assert.deepEqual([client.code, client.stdout, client.stderr],
        [1, '', 'no answer from the service\n']);
      assert.equal((await waiting.exit()).code, 1);

      example = new Running(process.execPath, [path.join(app, 'service.js')], { env });
      await example.waitFor(/host applications on the bus: /);
      const port = Number(/"port":(\d+)/.exec(example.stdout)[1]);
      const answered = await new Running(process.execPath, [path.join(app, 'client.js')], { env })
        .exit();
      assert.equal(answered.code, 0, answered.stderr);
      assert.match(answered.stdout, new RegExp(`^QOVR 1\\.0 \\(:1\\.\\d+\\) runs at http://127\\.0\\.0\\.1:${port}/\n$`));
      const host = await runCli(['host', 'RSTN', '1.0', '--json'], env);
      assert.equal(host.code, 0, host.stderr);
      const answer = JSON.parse(host.stdout);
      assert.deepEqual([answer.appId, answer.appVersion, JSON.parse(answer.payload).port],
        ['QOVR', '1.0', port]);
      example.kill('SIGINT');
      assert.equal((await example.exit()).code, 0);
    } finally {
      example?.kill('SIGKILL');
      await bus.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

for (const xdg of [false, true]) {
  test(`npm start, corvelle bus and the examples, XDG_RUNTIME_DIR ${xdg ? 'set' : 'unset'}`,
    { skip }, async () => {
      const home = tempDir('corvelle-examples-');
      const runtime = path.join(home, 'run');
      fs.mkdirSync(runtime, { mode: 0o700 });
      const env = userEnv(home, xdg ? { XDG_RUNTIME_DIR: runtime } : {});
      const socketPath = xdg ? path.join(runtime, 'corvelle', 'bus')
        : path.join(home, `corvelle-${process.getuid()}`, 'bus');
      const app = installExamples(home);
      const start = npmStart([], env);
      let example = null;
      try {
        await start.waitFor(/^ready: /m, 60000);

        const named = await runCli(['bus', '--json'], env);
        assert.equal(named.code, 0, named.stderr);
        const choice = JSON.parse(named.stdout);
        assert.deepEqual([choice.address, choice.source, choice.answers],
          [`unix:path=${socketPath}`, 'private bus', true]);

        const client = await new Running(process.execPath, [path.join(app, 'client.js')], { env })
          .exit();
        assert.equal(client.code, 0, client.stderr);
        assert.match(client.stdout, /^QOVR 0\.1\.0 \(:1\.\d+\) runs at http:\/\/127\.0\.0\.1:\d+\/\n$/);

        // The example service does not become a second service beside the running one.
        example = new Running(process.execPath, [path.join(app, 'service.js')], { env });
        const refused = await example.exit();
        assert.equal(refused.code, 1, refused.stdout);
        assert.match(refused.stderr, /^a service already answers \(:1\.\d+\): \{"name":"corvelle"/);
        assert.doesNotMatch(refused.stdout, /service announced/);

        start.kill('SIGINT');
        const ended = await start.exit(20000);
        assert.equal(ended.timedOut, false, 'npm start ends after Ctrl-C');
      } finally {
        example?.kill('SIGKILL');
        start.kill('SIGKILL');
        stopDaemonOf(start);
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
}
