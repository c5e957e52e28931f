// Text forms of the values the watchdog sends.

const TIMESTAMP = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z)?$/;

const pad = (value, width = 2) => String(value).padStart(width, '0');

// "2024-05-06T11:45:12.345678Z" gives its instant; without "Z" the fields as written (a time
// without zone, in the watchdog's local time). Null for anything else.
export function parseTimestamp(text) {
  const match = typeof text === 'string' ? TIMESTAMP.exec(text) : null;
  if (!match) return null;
  const [, year, month, day, hour, minute, second, fraction = '', zone] = match;
  const millis = Number(fraction.padEnd(3, '0').slice(0, 3));
  const fields = { year: +year, month: +month, day: +day, hour: +hour, minute: +minute, second: +second, millis };
  return { fields, utc: zone === 'Z', time: zone === 'Z'
    ? Date.UTC(fields.year, fields.month - 1, fields.day, fields.hour, fields.minute, fields.second, millis)
    : null };
}

// "YYYY-MM-DD HH:MM:SS" in this browser's local time.
export function formatLocalTime(epochMs) {
  const d = new Date(epochMs);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function formatClock(epochMs) {
  const d = new Date(epochMs);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A record timestamp for people: UTC ones in local time, zoneless ones as written.
export function formatTimestamp(text) {
  const parsed = parseTimestamp(text);
  if (!parsed) return text === null || text === undefined ? '—' : String(text);
  if (parsed.utc) return formatLocalTime(parsed.time);
  const f = parsed.fields;
  return `${f.year}-${pad(f.month)}-${pad(f.day)} ${pad(f.hour)}:${pad(f.minute)}:${pad(f.second)}`;
}

export function formatDuration(ms) {
  if (!Number.isFinite(ms) || ms < 0) return '—';
  const seconds = Math.floor(ms / 1000);
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days) return `${days} d ${hours} h`;
  if (hours) return `${hours} h ${minutes} min`;
  if (minutes) return `${minutes} min`;
  return `${seconds} s`;
}

export function formatHours(hours) {
  return Number.isFinite(hours) ? `${hours.toFixed(1)} h` : '—';
}

export function formatCount(value) {
  return Number.isFinite(value) ? value.toLocaleString('en-US') : '—';
}

export function plural(count, one, many = `${one}s`) {
  return `${count} ${count === 1 ? one : many}`;
}
