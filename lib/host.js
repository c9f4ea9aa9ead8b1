'use strict';
// `corvelle host`: plays a host application with the ostrel-peer tool. The peer joins the
// bus as the application, announces it to everybody, and prints what it receives as JSON
// lines; the first "server ready" answer is what the user asked for.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { buildDir } = require('./addon');
const { shortType } = require('./monitor');
const { printable } = require('./printable');
const { SERVICE_APP_ID } = require('./helpers');

const HOST_READY = 'zem.devtools.host.ready';
const SERVER_READY = 'zem.devtools.server.ready';

class HostError extends Error {}

// The peer tool of this package's build, else one on PATH.
function peerCommand() {
  const built = path.join(buildDir(), 'ostrel-peer');
  return fs.existsSync(built) ? built : 'ostrel-peer';
}

const PEER_EXIT = {
  1: 'ostrel-peer refused its command line',
  3: 'could not join the bus, or lost it',
  4: 'could not send the announcement',
};

// One received message as a line; the texts as peers sent them, escaped.
function describe(message) {
  const payload = message.payload ?? `(bytes ${message.payloadHex})`;
  const from = message.source ? ` (${message.source})` : '';
  return [`${shortType(message.type)} from ${message.appId} ${message.appVersion}${from}: `, payload]
    .map(printable).join('');
}

// Resolves to the exit code: 0 once the service has answered (and --stay has passed), or
// rejects with a HostError when no answer comes within timeoutMs.
// `err` gets the library's notices that the user is to see (a participant name taken by
// another connection, a lost connection).
function playHost({ appId, appVersion, address, timeoutMs, stayMs, json, out, err = () => {} }) {
  // The peer's own time limit only guards against this process going away first.
  const limitSeconds = Math.ceil((timeoutMs + stayMs) / 1000) + 5;
  const args = ['--app', appId, '--app-version', appVersion, '--connect-timeout', '2',
    '--send', HOST_READY, '--listen', '--timeout', String(limitSeconds)];
  return new Promise((resolve, reject) => {
    const peer = spawn(peerCommand(), args, {
      env: { ...process.env, OSTREL_BUS_ADDRESS: address },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let answered = false;
    let finished = false;
    let errText = '';
    let stayTimer = null;

    const stopPeer = () => {
      if (peer.exitCode === null && peer.signalCode === null) peer.kill('SIGTERM');
    };
    // Ctrl-C or a kill ends the play with the peer: after an answer that is success.
    const onSignal = () => finish(answered ? undefined
      : new HostError('stopped before the service answered'));
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);

    const finish = (error) => {
      if (finished) return;
      finished = true;
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      clearTimeout(answerTimer);
      clearTimeout(stayTimer);
      stopPeer();
      // Resolve once the peer has left the bus, so that the command ends with it.
      const settle = () => (error ? reject(error) : resolve(0));
      if (peer.exitCode !== null || peer.signalCode !== null) settle();
      else peer.once('close', settle);
    };

    const answerTimer = setTimeout(() => finish(new HostError(
      `no answer from the service within ${timeoutMs} ms on ${address} ` +
      '(is `corvelle start` running on this bus?)')), timeoutMs);

    peer.on('error', (err) => finish(new HostError(err.code === 'ENOENT'
      ? 'ostrel-peer not found: build the package (npm install) or put it on PATH'
      : `cannot run ostrel-peer: ${err.message}`)));
    // The peer's last words explain a failure; the library's notices are passed on as
    // they come.
    readline.createInterface({ input: peer.stderr }).on('line', (line) => {
      errText = `${errText}${line}\n`.slice(-4096);
      if (line.startsWith('ostrel: ')) err(printable(line));
    });
    peer.on('close', (code) => {
      if (finished) return;
      if (answered) {
        finish();
        return;
      }
      const detail = printable(errText.trim().split('\n').pop() ?? '');
      finish(new HostError(`${PEER_EXIT[code] || `ostrel-peer stopped (exit ${code})`}` +
        `${detail ? `: ${detail}` : ''}`));
    });

    readline.createInterface({ input: peer.stdout }).on('line', (line) => {
      if (finished) return;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (typeof message.type !== 'string') return;
      // Only the service's announcement answers the host: any participant can send one.
      const isAnswer = !answered && shortType(message.type) === SERVER_READY &&
        message.appId === SERVICE_APP_ID;
      if (!answered && !isAnswer) return;
      out(json ? line : describe(message));
      if (isAnswer) {
        answered = true;
        clearTimeout(answerTimer);
        if (stayMs > 0) stayTimer = setTimeout(() => finish(), stayMs);
        else finish();
      }
    });
  });
}

module.exports = { playHost, HostError, peerCommand };
