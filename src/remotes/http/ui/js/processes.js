// The process table: one row per supervised process, kept across refreshes so that focus, open
// error lists and pending buttons survive the polling.

import { el, setAttr, setText, uniqueId } from './dom.js';
import { formatTimestamp, plural } from './format.js';

const ACTIONS = [
  { action: 'start', label: 'Start' },
  { action: 'stop', label: 'Stop' },
  { action: 'restart', label: 'Restart' },
];

const SUMMARY_STATES = ['RUNNING', 'STARTING', 'STOPPING', 'STOPPED', 'MAINTENANCE', 'EXITED', 'FAILED', 'INIT'];

export function summarise(statuses) {
  if (!statuses.length) return 'No processes configured.';
  const counts = new Map();
  for (const status of statuses) counts.set(status.current_state, (counts.get(status.current_state) ?? 0) + 1);
  const parts = SUMMARY_STATES.filter((state) => counts.has(state))
    .map((state) => `${counts.get(state)} ${state.toLowerCase()}`);
  return `${plural(statuses.length, 'process', 'processes')}: ${parts.join(', ')}`;
}

export class ProcessTable {
  // `onAction(name, action)` asks the watchdog and settles when it has answered.
  constructor(tbody, onAction) {
    this._tbody = tbody;
    this._onAction = onAction;
    this._rows = new Map();
  }

  render(statuses) {
    const names = new Set();
    let before = this._tbody.firstChild;
    for (const status of statuses) {
      names.add(status.name);
      let entry = this._rows.get(status.name);
      if (!entry) {
        entry = this._create(status.name);
        this._rows.set(status.name, entry);
      }
      this._update(entry, status);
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
    const entry = { name, busy: false, metaKey: undefined, errorsKey: undefined };
    const errorsId = uniqueId('process-errors');

    entry.meta = el('td', { class: 'process-meta', 'data-label': 'Meta' });
    entry.state = el('span', { class: 'badge' });
    entry.wished = el('td', { class: 'process-wished', 'data-label': 'Wished' });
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
      el('td', { class: 'process-errors', 'data-label': 'Errors' }, el('div', { class: 'inline' }, entry.errorCount, entry.toggle)),
      el('td', { class: 'process-actions', 'data-label': 'Actions' }, el('div', { class: 'button-row' }, entry.buttons)));
    entry.row.dataset.process = name;

    entry.errorsTitle = el('h3', { class: 'errors-title' });
    entry.errorsList = el('ul', { class: 'error-list' });
    entry.errorsRow = el('tr', { class: 'errors-row', id: errorsId, hidden: true },
      el('td', { colspan: '6' }, entry.errorsTitle, entry.errorsList));
    return entry;
  }

  _update(entry, status) {
    const metaKey = JSON.stringify(status.meta ?? null);
    if (metaKey !== entry.metaKey) {
      entry.metaKey = metaKey;
      const pairs = status.meta ? Object.entries(status.meta) : [];
      entry.meta.replaceChildren(...(pairs.length
        ? pairs.map(([key, value]) => el('span', { class: 'chip' },
          el('span', { class: 'chip-key' }, `${key}:`), ' ', el('span', { class: 'chip-value' }, value)))
        : [el('span', { class: 'muted' }, '—')]));
    }

    setText(entry.state, status.current_state);
    setAttr(entry.state, 'data-state', status.current_state);
    setAttr(entry.row, 'data-state', status.current_state);
    setText(entry.wished, status.wished_state);

    const errors = Array.isArray(status.last_errors) ? status.last_errors : [];
    setText(entry.errorCount, String(status.errors_count ?? 0));
    setAttr(entry.errorCount, 'data-errors', (status.errors_count ?? 0) > 0 ? 'some' : 'none');
    entry.toggle.hidden = errors.length === 0;
    if (!errors.length && !entry.errorsRow.hidden) this._toggleErrors(entry);

    const errorsKey = JSON.stringify(errors);
    if (errorsKey !== entry.errorsKey) {
      entry.errorsKey = errorsKey;
      setText(entry.errorsTitle, errors.length < status.errors_count
        ? `Last ${errors.length} of ${status.errors_count} errors of ${entry.name}, newest first`
        : `Errors of ${entry.name}, newest first`);
      entry.errorsList.replaceChildren(...errors.slice().reverse().map((item) => el('li', {},
        el('time', { datetime: item.time }, formatTimestamp(item.time)), ' ',
        el('span', { class: 'error-text' }, item.error))));
    }
  }

  _toggleErrors(entry) {
    const open = entry.errorsRow.hidden;
    entry.errorsRow.hidden = !open;
    setAttr(entry.toggle, 'aria-expanded', open ? 'true' : 'false');
    setText(entry.toggle, open ? 'Hide' : 'Show');
  }

  async _run(entry, action) {
    if (entry.busy) return;
    entry.busy = true;
    // aria-disabled rather than disabled: a disabled button would lose the keyboard focus.
    entry.row.setAttribute('aria-busy', 'true');
    for (const button of entry.buttons) button.setAttribute('aria-disabled', 'true');
    try {
      await this._onAction(entry.name, action);
    } finally {
      entry.busy = false;
      entry.row.removeAttribute('aria-busy');
      for (const button of entry.buttons) button.removeAttribute('aria-disabled');
    }
  }
}
