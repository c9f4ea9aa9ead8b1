'use strict';
// `corvelle start` (and `npm start`): the developer-tools service, on the bus that the
// common rule finds or on a private bus of its own, until a signal stops it.

const os = require('node:os');
const bus = require('./bus');
const { createService } = require('./service');
const { BusAddressError } = require('./busrule');
const { out, err, whenStdoutCloses } = require('./stdout');
const { UsageError } = require('./args');

// The process that started this one, as it was at start-up (npm, npx, a shell).
const STARTED_BY = process.ppid;
// The signal the kernel sends when that process ends (lib/../src/parentdeath.h); Node
// itself leaves it alone.
const PARENT_GONE_SIGNAL = 'SIGUSR2';

const START_USAGE = `Usage: corvelle start [--port <port>] [--bus <address>]
       corvelle start --bus-only

Runs the developer-tools service: a loopback HTTP endpoint, announced on the bus as
application QOVR, answering host applications and clients until Ctrl-C (SIGINT) or
SIGTERM; a second Ctrl-C during the stop ends it at once. \`npm start\` in the project
folder runs the same (\`npm start -- --port 8123\`).

  --port <port>       HTTP port on 127.0.0.1 (default: a free one)
  --bus <address>     join this bus (a D-Bus address such as unix:path=/run/user/1000/bus)
  --bus-only          run only the private bus, without the service, until Ctrl-C: for
                      developing a service of one's own against it
  -h, --help          this text
  -v, --version       the package's version

Without --bus: OSTREL_BUS_ADDRESS when set; else the session bus when there is one; else
a private bus (the project's bus configuration) at a fixed per-user socket, started here
(or joined, when another service runs it) and stopped on exit unless other participants
still use it. A bus that goes away is brought up again. The other commands find the same
bus by the same rule.

It stops in order on Ctrl-C, SIGTERM or SIGHUP to its own pid, when its standard output
closes, and when the process that started it ends (npm, npx, a shell script).`;

const STOP_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];
// Under `npm start` or `npx corvelle start` one Ctrl-C arrives twice: from the terminal
// and forwarded by npm. The copy that follows within this time is the same request.
const FORWARDED_MS = 250;
const RUN_BY_NPM = /\bcorvelle(\.js)? start\b/.test(process.env.npm_lifecycle_script ?? '');

// Calls `onGone` when the process that started this one has ended, or at once when it
// already has. The kernel tells (a signal at the parent's end), so nothing is polled.
// False where the system cannot tell.
function whenParentEnds(onGone) {
  let parentNow;
  try {
    const { signalOnParentExit } = require('./binding').load().binding;
    parentNow = signalOnParentExit(os.constants.signals[PARENT_GONE_SIGNAL]);
  } catch {
    return false;
  }
  if (parentNow < 0) return false;
  process.on(PARENT_GONE_SIGNAL, onGone);
  if (parentNow !== STARTED_BY) setImmediate(onGone);
  return true;
}

// Something nobody foresaw: said in one line, and no private bus of ours is left behind.
function onUnexpected(stopNow) {
  process.on('uncaughtException', (error) => {
    err(`corvelle: unexpected error: ${error?.stack ?? error}`);
    try {
      stopNow();
    } finally {
      process.exit(1);
    }
  });
}

// Resolves with the exit code once the service has stopped.
function runStart(options) {
  if (options['bus-only']) {
    if (options.bus !== undefined || options.port !== undefined) {
      throw new UsageError('--bus-only runs the private bus alone: it takes neither --bus nor --port');
    }
    return runBusOnly();
  }
  return new Promise((resolve) => {
    const service = createService({ busOption: options.bus, port: options.port ?? 0 });
    onUnexpected(() => service.stopNow());
    let started = false;
    let stopRequested = false;

    const stop = () => {
      service.stop().then(() => {
        out('stopped');
        resolve(0);
      }, (error) => {
        err(`corvelle: while stopping: ${error.message}`);
        service.stopNow();
        resolve(1);
      });
    };
    let leaving = false;
    let firstAt = 0;
    const requestStop = (why) => {
      if (stopRequested && RUN_BY_NPM && Date.now() - firstAt < FORWARDED_MS) return;
      if (leaving) {
        service.stopNow();
        process.exit(130);
      }
      if (stopRequested) {
        // A second signal: no more waiting, but no bus of ours is left behind, and the
        // adapter's thread has gone first (for a moment at most), so that the library
        // does not report the bus as lost. A third one does not wait at all.
        leaving = true;
        err(`corvelle: ${why} again, leaving at once`);
        service.leaveNow().finally(() => process.exit(130));
        return;
      }
      stopRequested = true;
      firstAt = Date.now();
      out(`${why}: stopping`);
      if (started) stop();
    };
    for (const signal of STOP_SIGNALS) process.on(signal, () => requestStop(signal));
    // Nobody reads the log any more: stop in order, quietly.
    whenStdoutCloses(() => requestStop('stdout closed'));
    // npm, npx or the script that started the service is gone: nobody holds its pid.
    whenParentEnds(() => {
      if (!stopRequested) requestStop('the process that started the service ended');
    });

    service.start().then(() => {
      started = true;
      if (stopRequested) {
        stop();
        return;
      }
      out('ready: try `npx corvelle service`, `npx corvelle host RSTN 1.0` and ' +
        '`npx corvelle apps` in another terminal; Ctrl-C stops');
    }, (error) => {
      err(`corvelle: ${error.message}`);
      service.stopNow();
      // An address that is not a usable one is a mistake on the command line.
      resolve(error instanceof BusAddressError ? 2 : 1);
    });
  });
}

// `corvelle start --bus-only`: the per-user private bus alone, until a signal; stopped
// then unless other participants still use it.
function runBusOnly() {
  return new Promise((resolve) => {
    let privateBus = null;
    let stopping = false;
    let firstAt = 0;
    onUnexpected(() => privateBus?.stopNow());
    // Nothing else holds the process while it waits for a signal: a timer that fires
    // once in 24 days does, without waking it up meanwhile.
    const hold = setInterval(() => {}, 2 ** 31 - 1);
    const done = (code) => {
      clearInterval(hold);
      resolve(code);
    };
    const stop = (why) => {
      if (stopping && RUN_BY_NPM && Date.now() - firstAt < FORWARDED_MS) return;
      if (stopping) {
        privateBus?.stopNow();
        process.exit(130);
      }
      stopping = true;
      firstAt = Date.now();
      out(`${why}: stopping`);
      if (!privateBus) return;
      privateBus.release().then((outcome) => {
        if (outcome === 'stopped') out('stopped the private bus');
        else out(`left the private bus running (${outcome})`);
        done(0);
      }, (error) => {
        err(`corvelle: while stopping: ${error.message}`);
        privateBus.stopNow();
        done(1);
      });
    };
    for (const signal of STOP_SIGNALS) process.on(signal, () => stop(signal));
    whenStdoutCloses(() => stop('stdout closed'));
    whenParentEnds(() => {
      if (!stopping) stop('the process that started it ended');
    });
    bus.ensurePrivateBus({}).then((started) => {
      privateBus = started;
      const how = started.started ? `dbus-daemon pid ${started.pid}`
        : started.shared ? 'already run by another corvelle' : 'left running earlier';
      out(`bus: ${started.address} (private bus, ${how})`);
      if (stopping) {
        stopping = false;
        stop('stopped before it was up');
        return;
      }
      out(`ready: OSTREL_BUS_ADDRESS=${started.address} joins it; Ctrl-C stops`);
    }, (error) => {
      err(`corvelle: ${error.message}`);
      done(1);
    });
  });
}

module.exports = { runStart, START_USAGE };
