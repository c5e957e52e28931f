// Follows the watchdog's log history through GET /logs?from_timestamp=<ms>.
//
// The history answers the lines it received strictly after an instant of the watchdog's clock,
// but its lines carry only the watchdog's local wall time, and the time zone of the watchdog is
// not known here (a remote browser may sit in another one). So each poll asks from the wall time
// of the newest line seen, turned into an instant with the best known zone offset, less a margin,
// and drops the lines it already has. That newest line was received no earlier than its own
// time, so with the right offset it always comes back: when it does not, the offset is wrong
// (another zone, a daylight-saving change) and is measured again from the history itself.

const LINE_TIME = /^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d),(\d{3})\]/;
const MARGIN_MS = 1000;
const MINUTE_MS = 60000;
// Every zone in use lies within UTC-12:00 .. UTC+14:00.
const EARLIEST_OFFSET_MIN = -12 * 60;
const LATEST_OFFSET_MIN = 14 * 60;
// Lines before the newest one seen that must also match, so that a repeated text is not
// taken for it.
const CONTEXT_LINES = 3;
// A poll that sends back lines this much older than the newest one seen asked too early.
const TOO_EARLY_MS = MARGIN_MS + 5000;
const RECALIBRATION_PAUSE_MS = MINUTE_MS;

// The local wall time at the start of a log line, as milliseconds as if that wall time were UTC;
// null when the line has no time.
export function lineWallTime(line) {
  const m = LINE_TIME.exec(line);
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]);
}

export class LogFollower {
  // `fetchLines(fromTimestamp)` answers the history's lines, oldest first: all of them for null;
  // either as an array or as { lines, total }, where `total` is the history's running count of
  // lines ever received (null when unknown), which makes the count of missed lines exact.
  // `keep`: how many of the latest lines are remembered for recognising them again.
  constructor(fetchLines, { keep = 200, now = () => Date.now() } = {}) {
    this._fetch = fetchLines;
    this._keep = Math.max(keep, CONTEXT_LINES + 1);
    this._now = now;
    this._recent = [];
    this._offsetMs = null;
    this._lastCalibration = -Infinity;
    this._total = null;
  }

  // How far the watchdog's log times run ahead of UTC, once measured; null while the browser's
  // own zone is assumed.
  get offsetMs() {
    return this._offsetMs;
  }

  // The lines added since the last poll, oldest first. `gap` is true when lines were lost in
  // between: the history dropped them before they could be fetched. `missed` is how many, when
  // the history tells its running total (null otherwise, and on the first poll).
  async poll() {
    const last = this._recent.at(-1);
    if (last === undefined) return this._accept(await this._get(null), -1, false);

    const from = this._fromTimestamp(last);
    if (from !== null) {
      const answer = await this._get(from);
      const at = this._find(answer.lines);
      if (at >= 0) {
        if (this._askedTooEarly(answer.lines, at, last)) await this._recalibrate(last);
        return this._accept(answer, at, false);
      }
    }
    const answer = await this._get(null);
    const at = this._find(answer.lines);
    if (at >= 0 && from !== null) await this._recalibrate(last);
    return this._accept(answer, at, at < 0);
  }

  async _get(fromTimestamp) {
    const answer = await this._fetch(fromTimestamp);
    return Array.isArray(answer) ? { lines: answer, total: null } : { lines: answer.lines, total: answer.total ?? null };
  }

  _fromTimestamp(line) {
    const wall = lineWallTime(line);
    if (wall === null) return null;
    if (this._offsetMs !== null) return wall - this._offsetMs - MARGIN_MS;
    // First guess: the watchdog runs in this browser's zone, as on the kiosk itself.
    const d = new Date(wall);
    const local = new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(),
      d.getUTCSeconds(), d.getUTCMilliseconds());
    return local.getTime() - MARGIN_MS;
  }

  // Lines sent again that are much older than the newest one seen: the offset puts the instant
  // asked for too early (the zone was guessed wrong, or clocks went back).
  _askedTooEarly(lines, at, last) {
    const limit = lineWallTime(last) - TOO_EARLY_MS;
    for (let i = 0; i < at; ++i) {
      const time = lineWallTime(lines[i]);
      if (time !== null && time < limit) return true;
    }
    return false;
  }

  // Index in `lines` of the newest line seen, or -1.
  _find(lines) {
    const recent = this._recent;
    const last = recent.length - 1;
    candidates: for (let i = 0; i < lines.length; ++i) {
      if (lines[i] !== recent[last]) continue;
      for (let j = 1; j <= CONTEXT_LINES && j <= i && j <= last; ++j) {
        if (lines[i - j] !== recent[last - j]) continue candidates;
      }
      return i;
    }
    return -1;
  }

  // Every line received since the last answer is either among the added ones or was missed.
  _accept({ lines, total }, at, gap) {
    const added = lines.slice(at + 1);
    this._recent = this._recent.concat(added).slice(-this._keep);
    let missed = null;
    if (total !== null && this._total !== null) {
      missed = Math.max(0, total - this._total - added.length);
      gap = missed > 0;
    }
    if (total !== null) this._total = total;
    return { lines: added, gap, missed };
  }

  // The zone offset is the smallest whole minute for which asking from the line's own time
  // answers the line: asking later than its instant leaves it out, earlier brings it.
  async _recalibrate(anchor) {
    const wall = lineWallTime(anchor);
    const now = this._now();
    if (wall === null || now - this._lastCalibration < RECALIBRATION_PAUSE_MS) return;
    this._lastCalibration = now;
    const answers = async (offsetMin) =>
      (await this._get(wall - offsetMin * MINUTE_MS - MARGIN_MS)).lines.includes(anchor);
    let low = EARLIEST_OFFSET_MIN;
    let high = LATEST_OFFSET_MIN;
    if (!(await answers(high))) return;
    while (low < high) {
      const middle = Math.floor((low + high) / 2);
      if (await answers(middle)) high = middle;
      else low = middle + 1;
    }
    this._offsetMs = low * MINUTE_MS;
  }
}
