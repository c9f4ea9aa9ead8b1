'use strict';
// The application messages on a bus, so that the service can say who asked it for its
// details: the adapter answers those requests by itself, and script never sees them.
// docs/protocol.md describes the signal; lib/busview.js reads it from the bus.

const busview = require('./busview');

const TYPE_PREFIX = 'ostrel.SuiteMessage.';

// Starts the watcher; returns { stop() }. onMessage gets { sender, destination, type,
// appId, appVersion } for each application message (the service's own answers too),
// onStarted is called once it watches, and onEnd gets one line and { lost, started } when
// it could not start or stopped on its own (lib/busview.js).
function watchMessages(address, { onMessage, onStarted, onEnd }) {
  return busview.watch(address, { onMessage, onStarted, onEnd });
}

// The message type without the bus prefix.
function shortType(type) {
  return type.startsWith(TYPE_PREFIX) ? type.slice(TYPE_PREFIX.length) : type;
}

module.exports = { watchMessages, shortType, TYPE_PREFIX };
