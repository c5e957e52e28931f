// The configuration as loaded at start: options, ports and the process entries, each value in
// words where null has a meaning, and the whole document as JSON.

import { el } from './dom.js';
import { plural } from './format.js';

const yesNo = (value) => (value ? 'Yes' : 'No');
const seconds = (value, whenNull) => (value === null || value === undefined ? whenNull : plural(value, 'second'));
const text = (value, whenNull = '—') => (value === null || value === undefined || value === '' ? whenNull : String(value));

function facts(rows) {
  return el('dl', { class: 'facts facts-wide' },
    rows.map(([term, value]) => el('div', {}, el('dt', {}, term), el('dd', {}, value))));
}

function mapList(map) {
  const pairs = map ? Object.entries(map) : [];
  if (!pairs.length) return el('span', { class: 'muted' }, 'none');
  return el('ul', { class: 'pairs' }, pairs.map(([key, value]) => el('li', {},
    el('code', {}, key), ' = ', el('code', {}, value))));
}

function processCard(entry) {
  return el('article', { class: 'card config-process' },
    el('h4', {}, entry.name),
    facts([
      ['Program', el('code', {}, text(entry.program))],
      ['Arguments', entry.arguments ? el('code', {}, entry.arguments) : 'none'],
      ['Working directory', text(entry.working_directory, 'inherited')],
      ['Autostart', entry.autostart ? `Yes, after ${seconds(entry.autostart_delay, '0 seconds')}` : 'No'],
      ['Respawn delay', seconds(entry.respawn_delay, 'never started again')],
      ['Kill delay', seconds(entry.kill_delay, 'none')],
      ['Environment', mapList(entry.env)],
      ['Meta', mapList(entry.meta)],
    ]));
}

export function renderConfig(container, config) {
  const options = config.options ?? {};
  const endpoints = config.remote_endpoints ?? {};
  const processes = Array.isArray(config.processes) ? config.processes : [];
  container.replaceChildren(
    el('div', { class: 'config-columns' },
      el('div', {},
        el('h3', {}, 'Options'),
        facts([
          ['Log history', options.max_history === null ? 'no limit' : plural(options.max_history, 'line')],
          ['Log target', text(options.log_target, 'standard error')],
          ['Quit key', text(options.quit_key, 'off')],
          ['Show key', text(options.show_key, 'off')],
          ['Hide key', text(options.hide_key, 'off')],
          ['Hide taskbar', yesNo(options.hide_taskbar)],
        ])),
      el('div', {},
        el('h3', {}, 'Remote endpoints'),
        facts([
          ['Command server port', text(endpoints.command_server_port)],
          ['HTTP port', text(endpoints.http_port)],
          ['Metrics port', text(endpoints.prometheus_port)],
          ['Remote reboot and power-off', endpoints.allow_shutdown ? 'Allowed' : 'Not allowed'],
        ]))),
    el('h3', {}, `Process entries (${processes.length})`),
    processes.length
      ? el('div', { class: 'config-processes' }, processes.map(processCard))
      : el('p', { class: 'muted' }, 'No processes configured.'),
    el('details', { class: 'raw-json' },
      el('summary', {}, 'Configuration as JSON'),
      el('pre', {}, JSON.stringify(config, null, 2))));
}
