// The process table: one row per supervised process, kept across refreshes so that focus, open
// error lists and pending buttons survive the polling.

import { el, setAttr, setText, uniqueId } from './dom.js';
import { formatTimestamp, plural } from './format.js';
import { errorForPeople, exitForPeople, formatUptime } from './process_words.js';

const ACTIONS = [
  { action: 'start', label: 'Start' },
  { action: 'stop', label: 'Stop' },
  { action: 'restart', label: 'Restart' },
];

const SUMMARY_STATES = ['RUNNING', 'CRASH_LOOP', 'STARTING', 'STOPPING', 'STOPPED', 'MAINTENANCE', 'EXITED', 'FAILED',
  'INIT'];
const FAILING_STATES = new Set(['CRASH_LOOP', 'FAILED', 'EXITED']);
const STATE_TEXT = { CRASH_LOOP: 'CRASH LOOP' };
const RUNNING_STATES = new Set(['RUNNING', 'STARTING']);
// States in which a crash loop no longer matters: the operator or maintenance holds the process.
const HELD_STATES = new Set(['STOPPED', 'STOPPING', 'MAINTENANCE']);

// The state to show: a process that keeps failing shows its crash loop, even while a child of
// it happens to run.
export function shownState(status, runtime) {
  if (runtime?.crash_loop && status.wished_state === 'RUNNING' && !HELD_STATES.has(status.current_state)) {
    return 'CRASH_LOOP';
  }
  return status.current_state;
}

// `runtimes`: name -> runtime facts, possibly empty.
export function summarise(statuses, runtimes = new Map()) {
  if (!statuses.length) return 'No processes configured.';
  const counts = new Map();
  let failing = 0;
  for (const status of statuses) {
    const state = shownState(status, runtimes.get(status.name));
    counts.set(state, (counts.get(state) ?? 0) + 1);
    if (FAILING_STATES.has(state)) failing += 1;
  }
  const parts = SUMMARY_STATES.filter((state) => counts.has(state))
    .map((state) => `${counts.get(state)} ${(STATE_TEXT[state] ?? state).toLowerCase()}`);
  const text = `${plural(statuses.length, 'process', 'processes')}: ${parts.join(', ')}`;
  return failing ? `${text} (${failing} failing)` : text;
}

// Which buttons make sense: Start not while a child runs or comes; Stop wherever stopping
// changes something, that is while a child runs, comes or is still ending, or while a start is
// wished (an autostart, respawn, retry or back-off may be pending whatever the state reads).
export function allowedActions(status) {
  const state = status.current_state;
  const childAlive = RUNNING_STATES.has(state) || state === 'STOPPING';
  return { start: !RUNNING_STATES.has(state), stop: childAlive || status.wished_state === 'RUNNING', restart: true };
}

export class ProcessTable {
  // `onAction(name, action)` asks the watchdog and settles when it has answered.
  constructor(tbody, onAction) {
    this._tbody = tbody;
    this._onAction = onAction;
    this._rows = new Map();
    this._programs = new Map();
    this._mode = null;
    this._unknown = false;
    // The uptimes tick between polls.
    setInterval(() => this._tick(), 1000);
  }

  // name -> configured program, for the error texts.
  setPrograms(programs) {
    this._programs = programs;
    for (const entry of this._rows.values()) entry.errorsKey = undefined;
  }

  setMode(mode) {
    this._mode = mode;
  }

  // The connection is lost: nothing shown may pass for the current state.
  setUnknown() {
    this._unknown = true;
    for (const entry of this._rows.values()) {
      setText(entry.state, 'unknown');
      setAttr(entry.state, 'data-state', 'UNKNOWN');
      setAttr(entry.row, 'data-state', 'UNKNOWN');
      entry.upSince = null;
      setText(entry.uptime, '—');
      setText(entry.pid, '—');
      this._applyButtons(entry);
    }
  }

  // `runtimes`: name -> runtime facts; a process without any shows dashes.
  render(statuses, runtimes = new Map()) {
    this._unknown = false;
    const names = new Set();
    let before = this._tbody.firstChild;
    for (const status of statuses) {
      names.add(status.name);
      let entry = this._rows.get(status.name);
      if (!entry) {
        entry = this._create(status.name);
        this._rows.set(status.name, entry);
      }
      this._update(entry, status, runtimes.get(status.name));
      // Rows move only when the order changed: moving the focused button would drop the focus.
      if (entry.row !== before) this._tbody.insertBefore(entry.row, before);
      if (entry.errorsRow !== entry.row.nextSibling) this._tbody.insertBefore(entry.errorsRow, entry.row.nextSibling);
      before = entry.errorsRow.nextSibling;
    }
    for (const [name, entry] of this._rows) {
      if (names.has(name)) continue;
      entry.row.remove();
      entry.errorsRow.remove();
      this._rows.delete(name);
    }
  }

  _create(name) {
    const entry = {
      name, busy: false, metaKey: undefined, errorsKey: undefined, upSince: null,
      allowed: { start: true, stop: true, restart: true },
    };
    const errorsId = uniqueId('process-errors');

    entry.meta = el('td', { class: 'process-meta', 'data-label': 'Meta' });
    entry.state = el('span', { class: 'badge' });
    entry.wished = el('td', { class: 'process-wished', 'data-label': 'Wished' });
    entry.uptime = el('td', { class: 'process-uptime', 'data-label': 'Up for' }, '—');
    entry.starts = el('td', { class: 'process-starts', 'data-label': 'Starts' }, '—');
    entry.lastExit = el('td', { class: 'process-last-exit', 'data-label': 'Last exit' }, '—');
    entry.pid = el('td', { class: 'process-pid', 'data-label': 'PID' }, '—');
    entry.errorCount = el('span', { class: 'error-count' });
    entry.toggle = el('button', {
      type: 'button', class: 'btn btn-small btn-quiet', 'aria-expanded': 'false', 'aria-controls': errorsId,
      'aria-label': `Last errors of ${name}`, onclick: () => this._toggleErrors(entry),
    }, 'Show');
    entry.buttons = ACTIONS.map(({ action, label }) => el('button', {
      type: 'button', class: `btn btn-${action}`, 'aria-label': `${label} ${name}`, onclick: () => this._run(entry, action),
    }, label));

    entry.row = el('tr', { class: 'process-row' },
      el('th', { scope: 'row', class: 'process-name', 'data-label': 'Name' }, name),
      entry.meta,
      el('td', { class: 'process-state', 'data-label': 'State' }, entry.state),
      entry.wished,
      entry.uptime,
      entry.starts,
      entry.lastExit,
      entry.pid,
      el('td', { class: 'process-errors', 'data-label': 'Errors' }, el('div', { class: 'inline' }, entry.errorCount, entry.toggle)),
      el('td', { class: 'process-actions', 'data-label': 'Actions' }, el('div', { class: 'button-row' }, entry.buttons)));
    entry.row.dataset.process = name;

    entry.errorsTitle = el('h3', { class: 'errors-title' });
    entry.errorsList = el('ul', { class: 'error-list' });
    entry.errorsRow = el('tr', { class: 'errors-row', id: errorsId, hidden: true },
      el('td', { colspan: '10' }, entry.errorsTitle, entry.errorsList));
    return entry;
  }

  _update(entry, status, runtime) {
    const metaKey = JSON.stringify(status.meta ?? null);
    if (metaKey !== entry.metaKey) {
      entry.metaKey = metaKey;
      const pairs = status.meta ? Object.entries(status.meta) : [];
      entry.meta.replaceChildren(...(pairs.length
        ? pairs.map(([key, value]) => el('span', { class: 'chip' },
          el('span', { class: 'chip-key' }, `${key}:`), ' ', el('span', { class: 'chip-value' }, value)))
        : [el('span', { class: 'muted' }, '—')]));
    }

    const shown = shownState(status, runtime);
    setText(entry.state, STATE_TEXT[shown] ?? shown);
    setAttr(entry.state, 'data-state', shown);
    setAttr(entry.row, 'data-state', shown);
    setText(entry.wished, status.wished_state);

    const running = Number.isFinite(runtime?.uptime_seconds) && runtime.pid !== null;
    entry.upSince = running ? Date.now() - runtime.uptime_seconds * 1000 : null;
    setText(entry.uptime, running ? formatUptime(runtime.uptime_seconds) : '—');
    setText(entry.starts, runtime ? String(runtime.starts) : '—');
    setText(entry.pid, runtime && runtime.pid !== null ? String(runtime.pid) : '—');
    setText(entry.lastExit, runtime ? exitForPeople(runtime.last_exit) : '—');
    if (runtime?.last_end) setAttr(entry.lastExit, 'title', `Ended ${formatTimestamp(runtime.last_end)}`);
    else entry.lastExit.removeAttribute('title');

    entry.allowed = allowedActions(status);
    if (this._mode === 'MAINTENANCE_MODE') setAttr(entry.buttons[0], 'title', 'Takes effect when maintenance ends');
    else entry.buttons[0].removeAttribute('title');
    this._applyButtons(entry);

    const errors = Array.isArray(status.last_errors) ? status.last_errors : [];
    setText(entry.errorCount, String(status.errors_count ?? 0));
    setAttr(entry.errorCount, 'data-errors', (status.errors_count ?? 0) > 0 ? 'some' : 'none');
    entry.toggle.hidden = errors.length === 0;
    if (!errors.length && !entry.errorsRow.hidden) this._toggleErrors(entry);

    const program = this._programs.get(entry.name);
    const errorsKey = JSON.stringify([errors, program ?? null]);
    if (errorsKey !== entry.errorsKey) {
      entry.errorsKey = errorsKey;
      setText(entry.errorsTitle, errors.length < status.errors_count
        ? `Last ${errors.length} of ${status.errors_count} errors of ${entry.name}, newest first`
        : `Errors of ${entry.name}, newest first`);
      entry.errorsList.replaceChildren(...errors.slice().reverse().map((item) => el('li', {},
        el('time', { datetime: item.time }, formatTimestamp(item.time)), ' ',
        el('span', { class: 'error-text', title: item.error }, errorForPeople(item.error, program)))));
    }
  }

  _toggleErrors(entry) {
    const open = entry.errorsRow.hidden;
    entry.errorsRow.hidden = !open;
    setAttr(entry.toggle, 'aria-expanded', open ? 'true' : 'false');
    setText(entry.toggle, open ? 'Hide' : 'Show');
  }

  _tick() {
    if (this._unknown) return;
    for (const entry of this._rows.values()) {
      if (entry.upSince !== null) setText(entry.uptime, formatUptime((Date.now() - entry.upSince) / 1000));
    }
  }

  // aria-disabled rather than disabled: a disabled button would lose the keyboard focus.
  _applyButtons(entry) {
    ACTIONS.forEach(({ action }, index) => {
      const button = entry.buttons[index];
      if (entry.busy || this._unknown || !entry.allowed[action]) button.setAttribute('aria-disabled', 'true');
      else button.removeAttribute('aria-disabled');
    });
  }

  async _run(entry, action) {
    const index = ACTIONS.findIndex((item) => item.action === action);
    if (entry.busy || entry.buttons[index].getAttribute('aria-disabled') === 'true') return;
    entry.busy = true;
    entry.row.setAttribute('aria-busy', 'true');
    this._applyButtons(entry);
    try {
      await this._onAction(entry.name, action, this._mode);
    } finally {
      entry.busy = false;
      entry.row.removeAttribute('aria-busy');
      this._applyButtons(entry);
    }
  }
}
