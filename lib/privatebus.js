'use strict';
// The per-user private bus of `corvelle start`: where it is, bringing it up or joining it,
// and stopping it. Its small API: privateBusPlace(env), ensurePrivateBus({ env }) (which
// gives release() and stopNow() for the end of its user), releasePrivateBus(place),
// stopPrivateBusNow(place).
//
// Its folder must be the user's own (a real directory of mode 0700 with only the user's
// entries; checked by the messaging library's code, lib/busrule.js); every look, start and
// record happens under one lock (flock on "lock" in the folder), so concurrent starts make
// one daemon and concurrent stops end it once; its files are opened without following
// links and made exclusively; and a daemon is signalled only when it is known to serve
// the socket: the server's pid at the socket (SO_PEERCRED) is the recorded one, or it is
// the daemon this process started and that is still its child.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const busrule = require('./busrule');
const { listParticipants } = require('./busview');

const PACKAGE_ROOT = path.resolve(__dirname, '..');
const BUS_CONFIG = path.join(PACKAGE_ROOT, 'bus', 'ostrel-bus.conf');
// Every participant owns one name under this prefix (docs/protocol.md).
const PARTICIPANT_PREFIX = 'net.corvelle.Ostrel5.P.';
// How long a start or stop waits for another one on the same private bus.
const LOCK_WAIT_MS = 15000;
const { O_WRONLY, O_RDONLY, O_CREAT, O_EXCL, O_NOFOLLOW } = fs.constants;
const EXCLUSIVE_WRITE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

class BusError extends Error {}

// Daemons this process started and that have not ended: known to be the private bus's.
const started = new Set();

// The library's look at the private bus, which must be the user's own.
function look(address, dir, socketPath, timeoutMs) {
  return busrule.probe(address, timeoutMs, { dir, socketPath });
}

// Where the per-user private bus of this environment is: { address, dir, socketPath }.
function privateBusPlace(env = process.env) {
  const { address, dir, socketPath } = busrule.rule().privateBus(env);
  return { address, dir, socketPath };
}

// The folder is made when missing and must be the user's own, holding only the user's
// entries: the bus accepts any connection of its own user, and what is in the folder is
// trusted.
function preparePrivateDir(place) {
  const why = busrule.rule().prepareFolder(place.dir, place.address);
  if (why) throw new BusError(why);
}

// Runs `work` holding the lock of the private bus's folder.
async function withFolderLock(dir, work) {
  let held;
  try {
    held = await busrule.rule().lock(dir, LOCK_WAIT_MS);
  } catch (err) {
    throw new BusError(`cannot take the private bus's lock: ${err.message}`);
  }
  try {
    return await work();
  } finally {
    held.release();
  }
}

// A process that has ended but not been collected by its parent (a zombie, as a killed
// service is where nothing reaps orphans) counts as gone: it looks after nothing.
function processAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return true;
  }
}

// The owner file ("<daemon pid> <owner pid>"), read without following a link and only
// when it is a file of this user; null otherwise.
function readOwnerFile(dir) {
  let fd;
  try {
    fd = fs.openSync(path.join(dir, 'owner'), O_RDONLY | O_NOFOLLOW);
    const stat = fs.fstatSync(fd);
    if (!stat.isFile() || stat.uid !== process.getuid()) return null;
    const [daemonPid, ownerPid] = fs.readFileSync(fd, 'utf8').trim().split(/\s+/).map(Number);
    return Number.isInteger(daemonPid) && Number.isInteger(ownerPid) ? { daemonPid, ownerPid } : null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Records the owner: written to a file made exclusively, then renamed over "owner"
// (a rename replaces a link, never writes through it).
function writeOwnerFile(dir, daemonPid, ownerPid) {
  const temporary = path.join(dir, `owner.${process.pid}`);
  fs.rmSync(temporary, { force: true });
  const fd = fs.openSync(temporary, EXCLUSIVE_WRITE, 0o600);
  try {
    fs.writeSync(fd, `${daemonPid} ${ownerPid}\n`);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temporary, path.join(dir, 'owner'));
}

// Starts dbus-daemon with the project's bus configuration on `socketPath` and resolves
// once it listens. The daemon gets a process group of its own, so that a Ctrl-C in the
// terminal reaches the service, which stops the bus itself after saying goodbye on it.
// Its complaints go to `logFile`: a pipe would break once this process has gone.
function spawnDaemon(address, { configFile = BUS_CONFIG, logFile, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    // Made anew, never through a link: an older log is removed first (the folder is the
    // user's own and checked, so nobody else can put one back in between).
    fs.rmSync(logFile, { force: true });
    const logFd = fs.openSync(logFile, EXCLUSIVE_WRITE, 0o600);
    let child;
    try {
      child = spawn('dbus-daemon', [
        `--config-file=${configFile}`, `--address=${address}`, '--nofork', '--nopidfile',
        '--nosyslog', '--print-address=1',
      ], { stdio: ['ignore', 'pipe', logFd], detached: true });
    } finally {
      fs.closeSync(logFd);
    }
    // Recorded at once, so that a stop that cannot wait finds the daemon already.
    if (child.pid !== undefined) {
      started.add(child.pid);
      child.once('exit', () => started.delete(child.pid));
      onSpawn?.(child.pid);
    }
    let out = '';
    let settled = false;
    const fail = (message) => {
      if (settled) return;
      settled = true;
      reject(new BusError(message));
    };
    child.once('error', (err) => fail(err.code === 'ENOENT'
      ? 'dbus-daemon is not installed (Debian package dbus-daemon)'
      : `cannot start dbus-daemon: ${err.message}`));
    const onEarlyExit = (code, signal) => {
      let detail = '';
      try {
        detail = fs.readFileSync(logFile, 'utf8').trim().split('\n').pop();
      } catch {
        // No log: the exit status says it.
      }
      fail(`dbus-daemon stopped at once: ${detail || `exit ${signal || code}`}`);
    };
    child.once('exit', onEarlyExit);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (settled || !out.includes('\n')) return;
      settled = true;
      child.removeListener('exit', onEarlyExit);
      child.stdout.destroy();
      child.unref();
      resolve({ address: out.trim(), pid: child.pid });
    });
  });
}

function stopProcess(pid, signal = 'SIGTERM') {
  try {
    process.kill(pid, signal);
  } catch {
    // Already gone.
  }
}

// Brings up the per-user private bus at its fixed path, or joins the one that is there.
// Returns { address, dir, socketPath, pid, started, shared, release(), stopNow() }. The
// owner file in the bus folder names the daemon and the service that looks after it
// ("<daemon pid> <owner pid>"; owner 0 when its owner left it to others). `release` is
// for the end of the service: see releasePrivateBus. Throws a BusError with the refusal
// when the folder, the socket or the server there is not the user's own.
async function ensurePrivateBus({ env = process.env, configFile } = {}) {
  const place = privateBusPlace(env);
  const { address, dir, socketPath } = place;
  preparePrivateDir(place);
  const release = () => releasePrivateBus(place);
  const stopNow = () => stopPrivateBusNow(place);

  return withFolderLock(dir, async () => {
    // Entries planted while the lock was awaited are refused as well.
    preparePrivateDir(place);
    const probe = await look(address, dir, socketPath, 1000);
    if (probe.state === 'foreign') throw new BusError(probe.reason);
    const base = { address, dir, socketPath };
    if (probe.state === 'answers') {
      const owner = readOwnerFile(dir);
      const recorded = owner !== null && owner.daemonPid === probe.serverPid;
      if (recorded && processAlive(owner.ownerPid) && owner.ownerPid !== process.pid) {
        return { ...base, pid: owner.daemonPid, started: false, shared: true, release, stopNow };
      }
      // A bus left behind by an owner that has gone: this process looks after it now.
      if (recorded) {
        writeOwnerFile(dir, owner.daemonPid, process.pid);
        return { ...base, pid: owner.daemonPid, started: false, shared: false, release, stopNow };
      }
      // Nobody that this package knows of runs it: joined, never stopped from here.
      return {
        ...base, pid: null, started: false, shared: true, release: async () => 'not ours',
        stopNow: () => false,
      };
    }

    // Nothing answers: whatever socket file is there is stale.
    fs.rmSync(socketPath, { force: true });
    const daemon = await spawnDaemon(address, {
      configFile, logFile: path.join(dir, 'daemon.log'),
      onSpawn: (pid) => writeOwnerFile(dir, pid, process.pid),
    });
    // The address without the daemon's guid: a bus brought up again at the same path has
    // another guid, and the library must be able to reconnect to it.
    return { ...base, pid: daemon.pid, started: true, shared: false, release, stopNow };
  });
}

function waitExit(pid, timeoutMs) {
  return new Promise((resolve) => {
    const end = Date.now() + timeoutMs;
    const check = () => {
      if (!processAlive(pid) || Date.now() > end) resolve(!processAlive(pid));
      else setTimeout(check, 50);
    };
    check();
  });
}

// At the end of a service: stops the per-user private bus only when it is this service's
// to stop and nobody else uses it. Its to stop: the owner file names this process (it
// started or took over the bus) or an owner that has gone, and the daemon it names is
// the server at the socket now. A bus that another participant still uses is left
// running, and an owner leaving it marks it as left to others (owner 0), so that whoever
// stops last, or the next start, looks after it. A bus started by someone else since, or
// not started by this package at all, is never signalled nor removed. Resolves with what
// was done: 'stopped', 'in use', 'unknown' (the participants could not be listed; left
// to the next service), 'not ours' or 'gone'.
async function releasePrivateBus({ address, dir, socketPath }) {
  try {
    return await withFolderLock(dir, () => releaseLocked({ address, dir, socketPath }));
  } catch (err) {
    // A folder that is not (or no longer) the user's own: nothing of it is touched.
    if (err instanceof BusError) return 'not ours';
    throw err;
  }
}

async function releaseLocked({ address, dir, socketPath }) {
  const owner = readOwnerFile(dir);
  const mine = owner !== null && owner.ownerPid === process.pid;
  const probe = await look(address, dir, socketPath, 1000);
  if (probe.state === 'foreign') return 'not ours';
  if (probe.state !== 'answers') {
    // The bus has gone. Only what names this process is tidied up.
    if (mine) {
      fs.rmSync(path.join(dir, 'owner'), { force: true });
      if (probe.state === 'no bus') fs.rmSync(socketPath, { force: true });
    }
    return 'gone';
  }
  const abandoned = owner !== null && !mine && !processAlive(owner.ownerPid);
  if (!owner || (!mine && !abandoned) || owner.daemonPid !== probe.serverPid) return 'not ours';
  let others;
  try {
    others = (await listParticipants(address, PARTICIPANT_PREFIX)).filter((p) => p.pid !== process.pid);
  } catch {
    // Whether others use it is not known: left to the next service, which takes it over.
    if (mine) writeOwnerFile(dir, owner.daemonPid, 0);
    return 'unknown';
  }
  if (others.length > 0) {
    if (mine) writeOwnerFile(dir, owner.daemonPid, 0);
    return 'in use';
  }
  stopProcess(probe.serverPid);
  await waitExit(probe.serverPid, 3000);
  fs.rmSync(path.join(dir, 'owner'), { force: true });
  if ((await look(address, dir, socketPath, 500)).state === 'no bus') fs.rmSync(socketPath, { force: true });
  return 'stopped';
}

// A stop that cannot wait (a second Ctrl-C): ends the private bus at once, without asking
// who else is on it, when it is this process's to stop (the owner file names this process
// or an owner that has gone) and the daemon is known to serve the socket: the server
// there now is the recorded daemon, or the recorded daemon is one this process started
// and that has not ended (still starting up). Services still on it bring up a bus of
// their own again. Returns whether it stopped one.
function stopPrivateBusNow({ dir, socketPath }) {
  const owner = readOwnerFile(dir);
  if (!owner) return false;
  if (owner.ownerPid !== process.pid && processAlive(owner.ownerPid)) return false;
  let serving = started.has(owner.daemonPid);
  if (!serving) {
    const server = busrule.rule().serverOf(dir, socketPath);
    serving = server !== null && server.pid === owner.daemonPid;
  }
  if (!serving) return false;
  stopProcess(owner.daemonPid);
  fs.rmSync(path.join(dir, 'owner'), { force: true });
  return true;
}

module.exports = {
  BUS_CONFIG, BusError, PARTICIPANT_PREFIX, privateBusPlace, ensurePrivateBus, releasePrivateBus, stopPrivateBusNow,
  spawnDaemon, stopProcess, processAlive, readOwnerFile,
};
