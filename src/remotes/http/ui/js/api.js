// The watchdog's HTTP API v1 on the origin that served this page.

export const API_BASE = '/api/v1';
const TIMEOUT_MS = 10000;

export class ApiError extends Error {
  // `status` 0: no answer at all (network down, watchdog gone, time-out).
  constructor(status, detail) {
    super(detail);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }

  get unreachable() {
    return this.status === 0;
  }
}

// The text of an error answer: `detail` as a text, or the list of failing fields of a rejected
// request body, or the status line when the answer has neither.
export function describeError(status, statusText, body) {
  const detail = body && typeof body === 'object' ? body.detail : undefined;
  if (typeof detail === 'string' && detail) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((item) => {
      if (typeof item === 'string') return item;
      if (item && typeof item === 'object') {
        const where = Array.isArray(item.loc) ? item.loc.join('.') : '';
        const what = item.msg ?? item.message ?? JSON.stringify(item);
        return where ? `${where}: ${what}` : String(what);
      }
      return String(item);
    }).join('; ');
  }
  return `HTTP ${status}${statusText ? ` ${statusText}` : ''}`;
}

// The answer's JSON body with the answer itself, for its headers.
async function exchange(method, path, body) {
  const headers = { Accept: 'application/json' };
  const init = { method, headers, cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(API_BASE + path, init);
  } catch (error) {
    throw new ApiError(0, error && error.name === 'TimeoutError'
      ? 'The watchdog did not answer in time'
      : 'The watchdog cannot be reached');
  }
  if (response.status === 204) return { data: undefined, response };
  const text = await response.text();
  let data;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = undefined;
  }
  if (!response.ok) throw new ApiError(response.status, describeError(response.status, response.statusText, data));
  if (data === undefined) throw new ApiError(response.status, 'The watchdog sent an answer that is not JSON');
  return { data, response };
}

export async function request(method, path, body) {
  return (await exchange(method, path, body)).data;
}

// The history's lines with its running total of lines (null from a watchdog that sends none).
async function logLines(path) {
  const { data, response } = await exchange('GET', path);
  const total = Number(response.headers.get('X-Log-Total') ?? NaN);
  return { lines: data, total: Number.isSafeInteger(total) ? total : null };
}


// Path segments are percent-encoded: process names may hold ':' (the action suffix is matched at
// the end) and any other character.
const segment = (name) => encodeURIComponent(name);

export const api = {
  system: () => request('GET', '/system'),
  mode: () => request('GET', '/watchdog/mode'),
  setMode: (mode) => request('POST', '/watchdog/mode', { mode }),
  config: () => request('GET', '/watchdog/config'),
  logs: (fromTimestamp) => logLines(fromTimestamp === null || fromTimestamp === undefined
    ? '/logs'
    : `/logs?from_timestamp=${Math.floor(fromTimestamp)}`),
  processes: () => request('GET', '/processes'),
  runtime: () => request('GET', '/runtime/processes'),
  processAction: (name, action) => request('POST', `/processes/${segment(name)}:${action}`),
  allProcessesAction: (action) => request('POST', `/processes:${action}`),
  displays: () => request('GET', '/displays'),
  // A null name rotates every display.
  rotate: (name, rotation) => request('POST', name === null
    ? '/displays/_all_/rotation'
    : `/displays/${segment(name)}/rotation`, { rotation }),
  quit: () => request('POST', '/watchdog:quit'),
  reboot: () => request('POST', '/system:reboot'),
  powerOff: () => request('POST', '/system:shutdown'),
};
