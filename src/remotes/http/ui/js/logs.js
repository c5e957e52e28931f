// The live log view: lines from the watchdog's history, split into time, level, component and
// message for colouring, with a text filter, a level filter, a process filter and follow-the-end
// scrolling.

import { el, setText } from './dom.js';
import { plural } from './format.js';

const MAX_SHOWN_LINES = 1500;
const LINE_PARTS = /^\[([^\]]*)\] (\S{4}) \[([^\]]*)\] ?([\s\S]*)$/;
const LEVEL_RANK = { DEBU: 0, TRAC: 0, INFO: 1, WARN: 2, ERRO: 3, CRIT: 3 };
const FILTER_RANK = { all: 0, warn: 2, error: 3 };

function lineNode(text) {
  const parts = LINE_PARTS.exec(text);
  if (!parts) return el('div', { class: 'log-line', dataset: { rank: '1' } }, text);
  const [, time, level, component, message] = parts;
  const node = el('div', { class: 'log-line' },
    el('span', { class: 'log-time' }, `[${time}]`), ' ',
    el('span', { class: 'log-level' }, level), ' ',
    el('span', { class: 'log-component' }, `[${component}]`), ' ',
    el('span', { class: 'log-message' }, message));
  node.dataset.level = level;
  node.dataset.component = component;
  node.dataset.rank = String(LEVEL_RANK[level] ?? 1);
  return node;
}

// Whether a line is about process `name`: a line of its output, "(<name>/stdout): ...", or one
// of the watchdog's own lines that names it ("Process <name> ...", "Starting process <name>").
export function aboutProcess(component, message, name) {
  if (component === 'APP') return message.startsWith(`(${name}/stdout)`) || message.startsWith(`(${name}/stderr)`);
  const at = message.toLowerCase().indexOf(`process ${name.toLowerCase()}`);
  if (at < 0) return false;
  const after = message.charAt(at + 'process '.length + name.length);
  return after === '' || after === ' ' || after === ':';
}

export class LogView {
  constructor({ container, filter, level, process, follow, clear, status }) {
    this._container = container;
    this._filter = filter;
    this._level = level;
    this._process = process;
    this._follow = follow;
    this._status = status;
    this._text = '';
    this._minRank = 0;
    this._processName = '';
    this._processNames = [];
    // Times lines were lost since the page was opened: told in the status line, which no trimming
    // of old lines can take away.
    this._gaps = 0;
    // Lines lost, counted exactly where the watchdog tells its running total.
    this._missedLines = 0;

    filter.addEventListener('input', () => this._applyFilters());
    level.addEventListener('change', () => this._applyFilters());
    process.addEventListener('change', () => this._applyFilters());
    follow.addEventListener('change', () => {
      if (follow.checked) this._scrollToEnd();
    });
    clear.addEventListener('click', () => {
      container.replaceChildren();
      this._updateStatus();
    });
    // Scrolling up to read pauses following; scrolling back to the end resumes it.
    container.addEventListener('scroll', () => {
      follow.checked = this._atEnd();
    }, { passive: true });
  }

  // The processes offered by the process filter, in configuration order.
  setProcesses(names) {
    if (names.length === this._processNames.length && names.every((name, i) => name === this._processNames[i])) return;
    this._processNames = [...names];
    const chosen = this._process.value;
    const options = [el('option', { value: '' }, 'All processes')];
    for (const name of names) options.push(el('option', { value: name }, name));
    this._process.replaceChildren(...options);
    this._process.value = names.includes(chosen) ? chosen : '';
    if (this._process.value !== chosen) this._applyFilters();
  }

  // `missed`: how many lines were lost before these, when known.
  append(lines, gap = false, missed = null) {
    if (!lines.length && !gap) return;
    if (gap) ++this._gaps;
    if (gap && missed !== null) this._missedLines += missed;
    // Only the newest lines are kept on screen: a full history at start need not be built first.
    if (lines.length > MAX_SHOWN_LINES) lines = lines.slice(-MAX_SHOWN_LINES);
    const fragment = document.createDocumentFragment();
    if (gap) {
      fragment.append(el('div', { class: 'log-line log-gap', dataset: { rank: '3' } }, missed === null
        ? 'Some lines were dropped from the watchdog\u2019s history before they could be shown.'
        : `${plural(missed, 'line')} ${missed === 1 ? 'was' : 'were'} dropped from the watchdog\u2019s history `
          + 'before they could be shown.'));
    }
    for (const text of lines) {
      const node = lineNode(text);
      node.hidden = !this._matches(node);
      fragment.append(node);
    }
    this._container.append(fragment);
    let excess = this._container.childElementCount - MAX_SHOWN_LINES;
    while (excess-- > 0) this._container.firstElementChild.remove();
    if (this._follow.checked) this._scrollToEnd();
    this._updateStatus();
  }

  showProblem(text) {
    setText(this._status, text);
    this._status.dataset.problem = 'true';
  }

  _matches(node) {
    if (Number(node.dataset.rank) < this._minRank) return false;
    if (this._processName && !node.classList.contains('log-gap')) {
      const message = node.querySelector('.log-message');
      if (!message || !aboutProcess(node.dataset.component, message.textContent, this._processName)) return false;
    }
    return !this._text || node.textContent.toLowerCase().includes(this._text);
  }

  _applyFilters() {
    this._text = this._filter.value.trim().toLowerCase();
    this._minRank = FILTER_RANK[this._level.value] ?? 0;
    this._processName = this._process.value;
    for (const node of this._container.children) node.hidden = !this._matches(node);
    if (this._follow.checked) this._scrollToEnd();
    this._updateStatus();
  }

  _atEnd() {
    const c = this._container;
    return c.scrollTop + c.clientHeight >= c.scrollHeight - 4;
  }

  _scrollToEnd() {
    this._container.scrollTop = this._container.scrollHeight;
  }

  _updateStatus() {
    const shown = this._container.childElementCount;
    const hidden = [...this._container.children].filter((node) => node.hidden).length;
    delete this._status.dataset.problem;
    let missed = '';
    if (this._missedLines) {
      missed = ` \u00b7 ${plural(this._missedLines, 'line')} missed: the watchdog's history dropped them before `
        + 'this page could fetch them';
    } else if (this._gaps) {
      missed = ` \u00b7 lines were missed ${this._gaps === 1 ? 'once' : `${this._gaps} times`}: the watchdog's `
        + 'history dropped them before this page could fetch them';
    }
    setText(this._status, (hidden
      ? `${plural(shown - hidden, 'line')} shown of ${shown} (filtered)`
      : `${plural(shown, 'line')} shown`) + missed);
  }
}
