'use strict';
// Log lines that others can cause, written at most once a second each: the first of a
// kind (its key, for example a sender) is written at once; the same kind again within
// the second is counted, and the count is written as that line with
// " (N more in the last second)" when the second is over. Keys are bounded: past
// MAX_KEYS kinds at once, the rest share one line. No timer runs while nothing happens.
//
// Threads: the script thread.

const INTERVAL_MS = 1000;
const MAX_KEYS = 256;
const OTHERS = Symbol('others');

class LineLimit {
  constructor(write, { intervalMs = INTERVAL_MS, maxKeys = MAX_KEYS } = {}) {
    this.write = write;
    this.intervalMs = intervalMs;
    this.maxKeys = maxKeys;
    this.open = new Map(); // key -> { line, more, timer }
  }

  // Writes `line` now, or counts it when a line of `key` was written within the second.
  // `othersLine` stands for it once MAX_KEYS other kinds are open.
  add(key, line, othersLine = 'more messages from other senders') {
    if (!this.open.has(key) && this.open.size >= this.maxKeys) {
      key = OTHERS;
      line = othersLine;
    }
    const entry = this.open.get(key);
    if (entry) {
      entry.line = line;
      entry.more += 1;
      return;
    }
    this.write(line);
    this.arm(key, { line, more: 0, timer: null });
  }

  arm(key, entry) {
    entry.timer = setTimeout(() => this.settle(key), this.intervalMs);
    entry.timer.unref();
    this.open.set(key, entry);
  }

  settle(key) {
    const entry = this.open.get(key);
    this.open.delete(key);
    if (!entry || entry.more === 0) return;
    this.write(`${entry.line} (${entry.more} more in the last second)`);
    // The next second is counted too, so that a steady stream gives one line a second.
    this.arm(key, { line: entry.line, more: 0, timer: null });
  }

  // Writes what is counted and forgets every kind (at a stop).
  flush() {
    for (const [key, entry] of this.open) {
      clearTimeout(entry.timer);
      if (entry.more > 0) this.write(`${entry.line} (${entry.more} more in the last second)`);
      this.open.delete(key);
    }
  }
}

module.exports = { LineLimit };
