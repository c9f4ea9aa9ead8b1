'use strict';
// Texts that came from the bus (application ids, versions, types, names, lines of other
// programs) as the service and the command print them: control characters and the
// characters that reorder or hide text are written as escapes (\n, \x1b, \u202e), and
// a backslash as \\, so that a peer can neither start a line of its own, nor drive the
// terminal, nor make its text look like an escape.

const NAMED = { '\n': '\\n', '\r': '\\r', '\t': '\\t', '\\': '\\\\' };
// C0 and C1 controls, DEL, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates.
const UNSAFE = /[\\\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;

function escapeChar(c) {
  if (NAMED[c]) return NAMED[c];
  const code = c.charCodeAt(0);
  return code < 0x100 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
}

function printable(text) {
  return String(text).replace(UNSAFE, escapeChar);
}

module.exports = { printable };
