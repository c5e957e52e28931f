// The web UI's log follower against a history that behaves like the watchdog's: lines stamped
// with the watchdog's local wall time, selected by the instant at which the history received
// them.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LogFollower, lineWallTime } from '../../../../src/remotes/http/ui/js/log_follower.js';

const MINUTE = 60000;
const pad = (value, width = 2) => String(value).padStart(width, '0');

class FakeHistory {
  constructor({ offsetMin, capacity = 1000 }) {
    this.offsetMin = offsetMin;
    this.capacity = capacity;
    this.entries = [];
    this.clock = Date.UTC(2024, 9, 27, 0, 30, 0, 0);
    this.requests = 0;
    this.total = 0;
  }

  // One line logged `stepMs` after the previous one; `timed: false` gives a line without time.
  log(message, { stepMs = 1000, timed = true, sameMillisecond = false } = {}) {
    if (!sameMillisecond) this.clock += stepMs;
    const wall = new Date(this.clock + this.offsetMin * MINUTE);
    const stamp = `${wall.getUTCFullYear()}-${pad(wall.getUTCMonth() + 1)}-${pad(wall.getUTCDate())} `
      + `${pad(wall.getUTCHours())}:${pad(wall.getUTCMinutes())}:${pad(wall.getUTCSeconds())},${pad(wall.getUTCMilliseconds(), 3)}`;
    const text = timed ? `[${stamp}] INFO [OWD] ${message}` : `INFO [OWD] ${message}`;
    // The history takes the line a fraction of a millisecond after it was stamped.
    this.entries.push({ received: this.clock + 0.25, text });
    this.total += 1;
    if (this.entries.length > this.capacity) this.entries.shift();
    return text;
  }

  fetch = async (fromTimestamp) => {
    this.requests += 1;
    return this.entries.filter((entry) => fromTimestamp === null || entry.received > fromTimestamp)
      .map((entry) => entry.text);
  };

  // As the watchdog answers: the lines and the running total of lines ever received.
  fetchWithTotal = async (fromTimestamp) => ({ lines: await this.fetch(fromTimestamp), total: this.total });
}

// Logs `count` lines per round and polls after each round; answers everything the follower gave.
async function follow(history, follower, { rounds, count, prefix = 'line' }) {
  const logged = [];
  const shown = [];
  for (let round = 0; round < rounds; ++round) {
    for (let i = 0; i < count; ++i) logged.push(history.log(`${prefix} ${round}.${i}`));
    const { lines, gap } = await follower.poll();
    assert.equal(gap, false);
    shown.push(...lines);
  }
  return { logged, shown };
}

function withZone(zone, body) {
  return async () => {
    const saved = process.env.TZ;
    process.env.TZ = zone;
    try {
      await body();
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  };
}

test('reads the wall time at the start of a line', () => {
  assert.equal(lineWallTime('[2024-05-06 13:45:12,345] INFO [OWD] Started'), Date.UTC(2024, 4, 6, 13, 45, 12, 345));
  assert.equal(lineWallTime('INFO [OWD] no time'), null);
  assert.equal(lineWallTime(''), null);
});

const zones = [
  // The browser sits in the watchdog's zone: the first guess holds, no measuring needed.
  { name: 'same zone as the browser', browser: 'UTC', offsetMin: 0, measured: null },
  { name: 'a zone ahead of the browser with a 45-minute part', browser: 'America/Los_Angeles', offsetMin: 5 * 60 + 45, measured: 345 },
  { name: 'a zone behind the browser', browser: 'Asia/Tokyo', offsetMin: -3 * 60, measured: -180 },
];

for (const zone of zones) {
  test(`follows a watchdog in ${zone.name} without losing or repeating a line`, withZone(zone.browser, async () => {
    const history = new FakeHistory({ offsetMin: zone.offsetMin });
    for (let i = 0; i < 20; ++i) history.log(`before ${i}`);
    const follower = new LogFollower(history.fetch);
    const first = await follower.poll();
    assert.equal(first.lines.length, 20);

    const { logged, shown } = await follow(history, follower, { rounds: 12, count: 5 });
    assert.deepEqual(shown, logged);
    assert.equal(follower.offsetMs, zone.measured === null ? null : zone.measured * MINUTE);

    // Once the offset is known a poll is one request that answers only the newest lines.
    const before = history.requests;
    history.log('one more');
    const { lines } = await follower.poll();
    assert.deepEqual(lines, [history.entries.at(-1).text]);
    assert.equal(history.requests - before, 1);
  }));
}

test('stays right across daylight-saving changes in both directions', withZone('America/New_York', async () => {
  let now = 0;
  const history = new FakeHistory({ offsetMin: 120 });
  const follower = new LogFollower(history.fetch, { now: () => now });
  history.log('start');
  await follower.poll();
  const all = await follow(history, follower, { rounds: 3, count: 3, prefix: 'summer' });
  assert.equal(follower.offsetMs, 120 * MINUTE);

  // Clocks go back an hour: asking with the old offset asks an hour too early.
  history.offsetMin = 60;
  now += 2 * MINUTE;
  const winter = await follow(history, follower, { rounds: 4, count: 3, prefix: 'winter' });
  assert.deepEqual(winter.shown, winter.logged);
  assert.equal(follower.offsetMs, 60 * MINUTE);

  // Clocks go forward: the old offset asks an hour too late and the newest lines stay away.
  history.offsetMin = 120;
  now += 2 * MINUTE;
  const spring = await follow(history, follower, { rounds: 4, count: 3, prefix: 'spring' });
  assert.deepEqual(spring.shown, spring.logged);
  assert.equal(follower.offsetMs, 120 * MINUTE);
  assert.ok(all.shown.length > 0);
}));

test('reports a gap when lines left the history before they were fetched', withZone('UTC', async () => {
  const history = new FakeHistory({ offsetMin: 0, capacity: 10 });
  history.log('seen');
  const follower = new LogFollower(history.fetch);
  await follower.poll();
  for (let i = 0; i < 25; ++i) history.log(`burst ${i}`);
  const { lines, gap } = await follower.poll();
  assert.equal(gap, true);
  assert.deepEqual(lines, history.entries.map((entry) => entry.text));

  // Following goes on normally afterwards.
  const next = history.log('after the burst');
  assert.deepEqual(await follower.poll(), { lines: [next], gap: false, missed: null });
}));

test('does not take a repeated line for the one seen last', withZone('UTC', async () => {
  const history = new FakeHistory({ offsetMin: 0 });
  history.log('context');
  const repeated = history.log('same text');
  const follower = new LogFollower(history.fetch);
  await follower.poll();
  // The same text again within the same millisecond: only the line before tells them apart.
  assert.equal(history.log('same text', { sameMillisecond: true }), repeated);
  const last = history.log('different');
  assert.deepEqual((await follower.poll()).lines, [repeated, last]);
}));

test('follows lines without a time by comparing with the whole history', withZone('UTC', async () => {
  const history = new FakeHistory({ offsetMin: 0 });
  history.log('untimed 0', { timed: false });
  const follower = new LogFollower(history.fetch);
  await follower.poll();
  const { logged, shown } = await follow(history, follower, { rounds: 3, count: 2 });
  assert.deepEqual(shown, logged);
}));

test('an empty history is asked again in full', withZone('UTC', async () => {
  const history = new FakeHistory({ offsetMin: 0 });
  const follower = new LogFollower(history.fetch);
  assert.deepEqual(await follower.poll(), { lines: [], gap: false, missed: null });
  const line = history.log('first');
  assert.deepEqual(await follower.poll(), { lines: [line], gap: false, missed: null });
}));

test('counts the lines missed exactly from the history\'s running total', withZone('UTC', async () => {
  const cases = [
    // [lines before the first poll, capacity, lines between two polls, timed lines, missed]
    [1, 10, 25, true, 15],
    [30, 10, 10, true, 0],
    [3, 10, 11, true, 1],
    [3, 10, 4, true, 0],
    [2, 5, 9, false, 4],
    [0, 5, 12, true, 7],
  ];
  for (const [before, capacity, between, timed, missed] of cases) {
    const name = `${before} before, capacity ${capacity}, ${between} between${timed ? '' : ', untimed'}`;
    const history = new FakeHistory({ offsetMin: 0, capacity });
    for (let i = 0; i < before; ++i) history.log(`before ${i}`, { timed });
    const follower = new LogFollower(history.fetchWithTotal);
    // Lines the history dropped before the page was opened are not missed.
    assert.equal((await follower.poll()).missed, null, name);
    for (let i = 0; i < between; ++i) history.log(`between ${i}`, { timed });
    const answer = await follower.poll();
    assert.equal(answer.missed, missed, name);
    assert.equal(answer.gap, missed > 0, name);
    assert.equal(answer.lines.length, between - missed, name);
    const newest = history.entries.slice(history.entries.length - answer.lines.length);
    assert.deepEqual(answer.lines, newest.map((entry) => entry.text), name);
    // Following goes on with nothing missed.
    const next = history.log('after', { timed });
    assert.deepEqual(await follower.poll(), { lines: [next], gap: false, missed: 0 }, name);
  }
}));
