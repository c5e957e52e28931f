// The configuration as loaded at start: options, ports and the process entries, each value in
// words where null has a meaning, and the whole document as JSON.

import { CONFIG_RECORDS } from './config_fields.js';
import { el } from './dom.js';
import { plural } from './format.js';

const yesNo = (value) => (value ? 'Yes' : 'No');
const seconds = (value, whenNull) => (value === null || value === undefined ? whenNull : plural(value, 'second'));
const text = (value, whenNull = '—') => (value === null || value === undefined || value === '' ? whenNull : String(value));

function mapList(map) {
  const pairs = map ? Object.entries(map) : [];
  if (!pairs.length) return el('span', { class: 'muted' }, 'none');
  return el('ul', { class: 'pairs' }, pairs.map(([key, value]) => el('li', {},
    el('code', {}, key), ' = ', el('code', {}, value))));
}

// The fields of the records the view shows, in the view's order: the field, its label and its
// value in words, given the value and the whole record. Every field of CONFIG_RECORDS of these
// records stands here or in UNSHOWN, and no secret value is shown.
export const SHOWN = {
  WatchdogOptions: [
    ['max_history', 'Log history', (value) => (value === null ? 'no limit' : plural(value, 'line'))],
    ['log_target', 'Log target', (value) => text(value, 'standard error')],
    ['quit_key', 'Quit key', (value) => text(value, 'off')],
    ['show_key', 'Show key', (value) => text(value, 'off')],
    ['hide_key', 'Hide key', (value) => text(value, 'off')],
    ['hide_taskbar', 'Hide taskbar', yesNo],
  ],
  RemoteEndpointsConfig: [
    ['command_server_port', 'Command server port', (value) => text(value)],
    ['http_port', 'HTTP port', (value) => text(value)],
    ['prometheus_port', 'Metrics port', (value) => text(value)],
    ['allow_shutdown', 'Remote reboot and power-off', (value) => (value ? 'Allowed' : 'Not allowed')],
  ],
  ProcessConfig: [
    ['program', 'Program', (value) => el('code', {}, text(value))],
    ['arguments', 'Arguments', (value) => (value ? el('code', {}, value) : 'none')],
    ['working_directory', 'Working directory', (value) => text(value, 'inherited')],
    ['autostart', 'Autostart', (value, entry) => (value ? `Yes, after ${seconds(entry.autostart_delay, '0 seconds')}` : 'No')],
    ['respawn_delay', 'Respawn delay', (value) => seconds(value, 'never started again')],
    ['kill_delay', 'Kill delay', (value) => seconds(value, 'none')],
    ['env', 'Environment', mapList],
    ['meta', 'Meta', mapList],
  ],
};

// The fields of those records the view leaves out of their rows, and where they are instead.
export const UNSHOWN = {
  WatchdogOptions: {},
  RemoteEndpointsConfig: { http_allowed_hosts: 'in the JSON', http_auth: 'in the JSON, its secrets masked' },
  ProcessConfig: { name: 'the title of the card', autostart_delay: 'in the autostart row', crash_loop: 'in the JSON' },
};

// The label and words of each shown field the record has.
function facts(record, values) {
  const listed = new Set(CONFIG_RECORDS[record].map((field) => field.name));
  const rows = SHOWN[record].filter(([name]) => listed.has(name));
  return el('dl', { class: 'facts facts-wide' },
    rows.map(([name, term, words]) => el('div', {}, el('dt', {}, term), el('dd', {}, words(values[name], values)))));
}

function processCard(entry) {
  return el('article', { class: 'card config-process' },
    el('h4', {}, entry.name),
    facts('ProcessConfig', entry));
}

export function renderConfig(container, config) {
  const options = config.options ?? {};
  const endpoints = config.remote_endpoints ?? {};
  const processes = Array.isArray(config.processes) ? config.processes : [];
  container.replaceChildren(
    el('div', { class: 'config-columns' },
      el('div', {},
        el('h3', {}, 'Options'),
        facts('WatchdogOptions', options)),
      el('div', {},
        el('h3', {}, 'Remote endpoints'),
        facts('RemoteEndpointsConfig', endpoints))),
    el('h3', {}, `Process entries (${processes.length})`),
    processes.length
      ? el('div', { class: 'config-processes' }, processes.map(processCard))
      : el('p', { class: 'muted' }, 'No processes configured.'),
    el('details', { class: 'raw-json' },
      el('summary', {}, 'Configuration as JSON'),
      el('pre', {}, JSON.stringify(config, null, 2))));
}
