#!/usr/bin/env node
'use strict';
// The corvelle command: runs the developer-tools service (`corvelle start`), asks the bus
// about it and the host applications, and can play a host application. Every command
// but `start` ends by itself; errors are one line on stderr. Exit codes: 0 done, 1 failed
// (no bus, no answer, a bus that is not the user's own), 2 usage (an address that is not a
// usable one included).

const bus = require('../lib/bus');
const { out, err } = require('../lib/stdout');
const { parseCommandLine, UsageError } = require('../lib/args');
const { runStart, START_USAGE } = require('../lib/start');
const { loadAddon } = require('../lib/addon');
const { playHost } = require('../lib/host');
const { findService, handBusAddress, CLIENT_APP_ID } = require('../lib/helpers');
const { printable } = require('../lib/printable');
const { version } = require('../package.json');
const DEFAULT_TIMEOUT_MS = 3000;

const BUS_HELP = `  --bus <address>     use this bus instead of the usual one
  -h, --help          this text
  -v, --version       the package's version

The bus: --bus, else OSTREL_BUS_ADDRESS, else the session bus when there is one, else the
private bus that \`corvelle start\` runs at a fixed per-user socket. The session socket in
XDG_RUNTIME_DIR and the private bus are used only when they are this user's own.`;

const COMMANDS = {
  bus: {
    spec: { bus: { kind: 'address' }, json: { kind: 'flag' } },
    usage: `Usage: corvelle bus [--json] [--bus <address>]

Prints the address of the bus that the module, the service and this command join, why
that one, and whether it answers now (a bus the rule finds by itself only when it is
this user's own). Exits 0 either way; 2 for an address that is not a usable one.

  --json              print one JSON object (address, source, reason, answers, state:
                      answers, no bus, silent, foreign or untried; why when it does not)
${BUS_HELP}`,
    run: runBus,
  },
  apps: {
    spec: { bus: { kind: 'address' }, json: { kind: 'flag' } },
    usage: `Usage: corvelle apps [--json] [--bus <address>]

Prints the host applications on the bus, one per line: short code, version, name
(for example RS,1.0,Quorlen Rasterine). Control characters that a participant put in its
version are shown escaped (\\n, \\x1b); --json gives the texts as they are. Exits 0 with
the list (also an empty one), 1 when it cannot join the bus.

  --json              print one JSON array instead
${BUS_HELP}`,
    run: runApps,
  },
  service: {
    spec: { bus: { kind: 'address' }, json: { kind: 'flag' }, timeout: { kind: 'timeout' } },
    usage: `Usage: corvelle service [--timeout <ms>] [--json] [--bus <address>]

Asks the developer-tools service (application QOVR) for its details and prints them with
the participant that answered. Answers of other applications are not taken. Exits 0 on
an answer, 1 when none comes within the timeout.

  --timeout <ms>      how long to wait for the answer (default ${DEFAULT_TIMEOUT_MS})
  --json              print the answer as one JSON object (type, payload, appId, appVersion,
                      sender)
${BUS_HELP}`,
    run: runService,
  },
  host: {
    spec: {
      bus: { kind: 'address' }, json: { kind: 'flag' }, timeout: { kind: 'timeout' },
      stay: { kind: 'duration' },
    },
    usage: `Usage: corvelle host <appId> <version> [--timeout <ms>] [--stay <ms>] [--bus <address>]

Plays a host application (for example RSTN 1.0): joins the bus as it, announces itself,
and prints the details the service (application QOVR) sends back, with the participant
that sent them. Exits 0 on an answer, 1 when none comes within the timeout.

  --timeout <ms>      how long to wait for the answer (default ${DEFAULT_TIMEOUT_MS})
  --stay <ms>         stay on the bus this long after the answer, printing what arrives
                      (corvelle apps lists the host meanwhile)
  --json              print each message as one JSON line
${BUS_HELP}`,
    run: runHost,
    positionals: true,
  },
  start: {
    spec: { bus: { kind: 'address' }, port: { kind: 'port' }, 'bus-only': { kind: 'flag' } },
    usage: START_USAGE,
    run: runStart,
  },
};

const USAGE = `Usage: corvelle <command> [options]

Commands:
  start                     run the developer-tools service until Ctrl-C
  start --bus-only          run only the private bus until Ctrl-C
  bus                       print the bus that the rule picks, and why
  apps                      list the host applications on the bus
  service                   ask the developer-tools service for its details
  host <appId> <version>    play a host application and print the service's answer

Options:
  -h, --help                this text; \`corvelle <command> --help\` tells more
  -v, --version             the package's version`;

class Failure extends Error {
  constructor(message, code = 1) {
    super(message);
    this.code = code;
  }
}

// The bus by the common rule, looked at once (the messaging library's look, which checks
// that a bus the rule found by itself is the user's own); fails fast when nothing answers
// there, as the adapter's constructor would wait for minutes.
async function joinableBus(option) {
  const resolved = await bus.resolveBus({ option });
  if (resolved.state === 'unreachable') throw new Failure(bus.unreachableMessage(resolved));
  handBusAddress(resolved.address);
  return resolved;
}

function makeAdapter() {
  const { OstrelAdapter } = loadAddon();
  return new OstrelAdapter(CLIENT_APP_ID, version);
}

async function runBus(options) {
  const resolved = await bus.resolveBus({ option: options.bus });
  const answers = resolved.state !== 'unreachable';
  const { address, source, because, look } = resolved;
  if (options.json) {
    out(JSON.stringify({
      address, source, reason: because, answers, state: look,
      ...(answers ? {} : { why: resolved.foreign ? resolved.reason : bus.unreachableMessage(resolved) }),
    }));
  } else {
    out(address);
    out(`why: ${because}`);
    if (resolved.refused) out(`passed over: ${resolved.refused}`);
    if (answers) {
      out('answers now: yes');
    } else if (resolved.foreign) {
      out(`answers now: no (${resolved.reason})`);
    } else {
      const hint = source !== 'private bus' ? ''
        : `; ${resolved.elsewhere || '`corvelle start` brings it up'}`;
      out(`answers now: no (${resolved.reason}${hint})`);
    }
  }
  return 0;
}

// Whether the adapters of this process are on the bus: the library's own state.
function onTheBus() {
  try {
    loadAddon().watchConnection(() => {})();
    return true;
  } catch {
    return false;
  }
}

async function runApps(options) {
  const { address } = await joinableBus(options.bus);
  const adapter = makeAdapter();
  if (!onTheBus()) throw new Failure(`cannot join the bus at ${address}; no list of host applications`);
  const apps = adapter.getAppsList();
  if (options.json) {
    out(JSON.stringify(apps));
  } else if (apps.length === 0) {
    process.stderr.write(`corvelle: no host applications on ${address}\n`);
  } else {
    for (const app of apps) out(printable(app));
  }
  return 0;
}

async function runService(options) {
  const timeoutMs = options.timeout ?? DEFAULT_TIMEOUT_MS;
  const { address } = await joinableBus(options.bus);
  let answer;
  try {
    answer = await findService({ timeoutMs, address });
  } catch (err) {
    if (err.code === 'ERR_CORVELLE_BUS_TIMEOUT') {
      // The bus answered a moment ago: the wait was cut short, not a missing bus.
      throw new Failure(`gave up after --timeout ${timeoutMs} ms: the bus at ${address} ` +
        'answered, but not again within that time; give it longer with --timeout');
    }
    if (err.code !== 'ERR_CORVELLE_SERVICE_TIMEOUT') throw err;
    throw new Failure(`no answer from the service within ${timeoutMs} ms on ${address} ` +
      '(is `corvelle start` running on this bus?)');
  }
  if (options.json) {
    out(JSON.stringify(answer));
  } else {
    out(`${printable(answer.appId)} ${printable(answer.appVersion)} (${answer.sender}) answered: ` +
      printable(answer.payload));
  }
  return 0;
}

async function runHost(options, positional) {
  if (positional.length !== 2) {
    throw new UsageError(
      'host needs an application id and a version, as in: corvelle host RSTN 1.0');
  }
  const [appId, appVersion] = positional;
  if (appId === '') throw new UsageError('host needs a non-empty application id, as in: corvelle host RSTN 1.0');
  const resolved = await joinableBus(options.bus);
  return playHost({
    appId, appVersion, address: resolved.address,
    timeoutMs: options.timeout ?? DEFAULT_TIMEOUT_MS, stayMs: options.stay ?? 0,
    json: Boolean(options.json), out, err,
  });
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  if (name === 'help') {
    const topic = Object.prototype.hasOwnProperty.call(COMMANDS, rest[0]) ? COMMANDS[rest[0]] : null;
    out(topic ? topic.usage : USAGE);
    return 0;
  }
  const command = Object.prototype.hasOwnProperty.call(COMMANDS, name) ? COMMANDS[name] : null;
  if (!command && !name.startsWith('-')) throw new UsageError(`unknown command "${name}"`);
  const { options, positional } = parseCommandLine(command ? rest : argv, command ? command.spec : {});
  if (options.help) {
    out(command ? command.usage : USAGE);
    return 0;
  }
  if (options.version) {
    out(version);
    return 0;
  }
  if (!command) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  if (!command.positionals && positional.length > 0) {
    throw new UsageError(`unexpected argument "${positional[0]}"`);
  }
  return command.run(options, positional);
}

main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
  if (err instanceof bus.BusAddressError) {
    // An address that is not a usable one: a usage mistake, said as `corvelle start` says it.
    process.stderr.write(`corvelle: ${err.message}\n`);
    process.exit(2);
  }
  if (err instanceof UsageError) {
    process.stderr.write(`corvelle: ${err.message} (see corvelle --help)\n`);
    process.exit(2);
  }
  process.stderr.write(`corvelle: ${err.message}\n`);
  process.exit(err instanceof Failure ? err.code : 1);
});
