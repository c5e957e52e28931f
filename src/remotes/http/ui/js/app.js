// The operator's page: polls the watchdog every few seconds and sends the operator's requests.
// Requests are fire-and-forget on the watchdog's side (it answers before acting), so after each
// one the page polls again soon to show the outcome.

import { api } from './api.js';
import { confirmAction, setUpConfirmDialog } from './confirm.js';
import { renderConfig } from './config_view.js';
import { DisplaysView } from './displays.js';
import { byId, setAttr, setText } from './dom.js';
import { formatClock, formatCount, formatDuration, formatHours, formatTimestamp, parseTimestamp } from './format.js';
import { LogFollower } from './log_follower.js';
import { LogView } from './logs.js';
import { alertError, detailOf, notify, reportFailure } from './messages.js';
import { ProcessTable, summarise } from './processes.js';

const POLL_MS = 2500;
const QUICK_POLL_MS = 300;
const DISPLAY_POLL_MS = 30000;
const CONFIG_RETRY_MS = 10000;

const MODE_TEXT = {
  NORMAL_OPERATION: 'Normal operation: processes are kept running.',
  MAINTENANCE_MODE: 'Maintenance: processes are paused.',
};

const SHUTDOWN_REASON_TEXT = {
  UNKNOWN: 'Unknown',
  POWER_FAILURE: 'Power failure',
  PROPER_SHUTDOWN: 'Proper shutdown',
};

const view = {
  processes: new ProcessTable(byId('process-rows'), runProcessAction),
  logs: new LogView({
    container: byId('log-lines'), filter: byId('log-filter'), level: byId('log-level'), process: byId('log-process'),
    follow: byId('log-follow'), clear: byId('log-clear'), status: byId('log-status'),
  }),
  displays: new DisplaysView(rotate),
};
const follower = new LogFollower((from) => api.logs(from));

const state = {
  mode: null,
  timer: null,
  polling: false,
  pollAgain: false,
  displaysLoadedAt: -Infinity,
  displaysBusy: false,
  quitting: false,
};

// --- connection -------------------------------------------------------------------------------

function setConnection(kind, text) {
  setAttr(document.querySelector('.connection'), 'data-connection', kind);
  // What the page shows while the connection is lost is as old as the last answer.
  setAttr(document.body, 'data-connection', kind);
  setText(byId('connection-text'), text);
}

function connected() {
  setConnection('live', 'Live');
  setText(byId('connection-updated'), `updated ${formatClock(Date.now())}`);
}

function lostConnection() {
  setConnection('lost', state.quitting ? 'Watchdog has ended' : 'No connection, retrying');
  // Nothing known about the watchdog may pass for its present state.
  view.processes.setUnknown();
  for (const id of ['top-state', 'fact-state']) {
    setText(byId(id), 'unknown');
    setAttr(byId(id), 'data-state', 'UNKNOWN');
  }
  setText(byId('process-summary'), 'States unknown: no connection to the watchdog.');
}

// --- status ----------------------------------------------------------------------------------

function renderSystem(status) {
  setText(byId('top-version'), `v${status.watchdog_version}`);
  setText(byId('fact-version'), status.watchdog_version);
  for (const id of ['top-state', 'fact-state']) {
    setText(byId(id), status.state);
    setAttr(byId(id), 'data-state', status.state);
  }
  const started = parseTimestamp(status.time_started);
  setText(byId('fact-started'), formatTimestamp(status.time_started));
  setText(byId('fact-uptime'), started && started.utc ? formatDuration(Date.now() - started.time) : '—');

  const stats = status.system_stats;
  // No recorded start at all (a new machine, or no login accounting): zeros would read as facts.
  const recorded = Boolean(stats) && stats.total_startups > 0;
  setText(byId('boot-empty'), stats ? 'No boot history recorded on this machine.' : 'Not collected yet.');
  byId('boot-empty').hidden = recorded;
  byId('boot-facts').hidden = !recorded;
  if (recorded) {
    setText(byId('boot-reason'), SHUTDOWN_REASON_TEXT[stats.last_shutdown_reason] ?? stats.last_shutdown_reason);
    setText(byId('boot-startups'), formatCount(stats.total_startups));
    setText(byId('boot-failures'), formatCount(stats.power_failures));
    setText(byId('boot-total'), formatHours(stats.total_uptime));
    setText(byId('boot-average'), formatHours(stats.average_uptime));
    setText(byId('boot-commission'), stats.commission_datetime ? formatTimestamp(stats.commission_datetime) : '—');
  }
}

function renderMode(mode) {
  state.mode = mode;
  view.processes.setMode(mode);
  byId('maintenance-note').hidden = mode !== 'MAINTENANCE_MODE';
  const toggle = byId('maintenance-switch');
  toggle.disabled = false;
  setAttr(toggle, 'aria-checked', String(mode === 'MAINTENANCE_MODE'));
  setText(byId('mode-text'), MODE_TEXT[mode] ?? mode);
}

// `runtimes`: the runtime facts by name; empty when the watchdog has none to give.
function renderProcesses(statuses, runtimes) {
  byId('processes-error').hidden = true;
  view.processes.render(statuses, runtimes);
  view.logs.setProcesses(statuses.map((status) => status.name));
  setText(byId('process-summary'), summarise(statuses, runtimes));
  byId('processes-empty').hidden = statuses.length > 0;
}

function showSectionError(id, text) {
  const node = byId(id);
  setText(node, text);
  node.hidden = false;
}

// --- polling ---------------------------------------------------------------------------------

async function pollOnce() {
  const [system, processes, mode, runtime] = await Promise.allSettled([api.system(), api.processes(), api.mode(),
    api.runtime()]);
  const results = [system, processes, mode, runtime];
  if (results.every((r) => r.status === 'rejected' && r.reason.unreachable)) {
    lostConnection();
    return;
  }
  connected();
  if (system.status === 'fulfilled') renderSystem(system.value);
  if (mode.status === 'fulfilled') renderMode(mode.value.mode);
  const runtimes = new Map(runtime.status === 'fulfilled' && Array.isArray(runtime.value)
    ? runtime.value.map((entry) => [entry.name, entry]) : []);
  if (processes.status === 'fulfilled') renderProcesses(processes.value.process_statuses ?? [], runtimes);
  else showSectionError('processes-error', `Process list unavailable: ${detailOf(processes.reason)}`);

  try {
    const { lines, gap, missed } = await follower.poll();
    view.logs.append(lines, gap, missed);
  } catch (error) {
    view.logs.showProblem(`Log unavailable: ${detailOf(error)}`);
  }

  if (!state.displaysBusy && Date.now() - state.displaysLoadedAt >= DISPLAY_POLL_MS) loadDisplays();
}

async function poll() {
  if (state.polling) {
    state.pollAgain = true;
    return;
  }
  clearTimeout(state.timer);
  state.polling = true;
  try {
    await pollOnce();
  } catch (error) {
    // A fault in this page must not end the polling.
    console.error(error);
  } finally {
    state.polling = false;
  }
  const delay = state.pollAgain ? 0 : POLL_MS;
  state.pollAgain = false;
  if (!document.hidden) state.timer = setTimeout(poll, delay);
}

// After a request the state changes a moment later on the watchdog: look again soon, and once
// more a little after.
function pollSoon() {
  clearTimeout(state.timer);
  state.timer = setTimeout(() => {
    poll();
    setTimeout(poll, 1200);
  }, QUICK_POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) clearTimeout(state.timer);
  else poll();
});

// --- actions ---------------------------------------------------------------------------------

async function runProcessAction(name, action, mode) {
  const verb = { start: 'Start', stop: 'Stop', restart: 'Restart' }[action];
  try {
    await api.processAction(name, action);
    notify(action === 'start' && mode === 'MAINTENANCE_MODE'
      ? `Start of ${name} requested: it takes effect when maintenance ends`
      : `${verb} of ${name} requested`);
  } catch (error) {
    reportFailure(`${verb} of ${name} failed`, error);
  }
  pollSoon();
}

async function runAllAction(action) {
  const verb = { start: 'Start', stop: 'Stop', restart: 'Restart' }[action];
  if (action !== 'start') {
    const ok = await confirmAction({
      title: `${verb} all processes?`,
      text: action === 'stop'
        ? 'Every supervised program is stopped and stays stopped until it is started again.'
        : 'Every supervised program is stopped and started again.',
      confirmLabel: `${verb} all`,
    });
    if (!ok) return;
  }
  try {
    await api.allProcessesAction(action);
    notify(`${verb} of all processes requested`);
  } catch (error) {
    reportFailure(`${verb} of all processes failed`, error);
  }
  pollSoon();
}

async function toggleMaintenance() {
  if (!state.mode) return;
  const toggle = byId('maintenance-switch');
  const target = state.mode === 'MAINTENANCE_MODE' ? 'NORMAL_OPERATION' : 'MAINTENANCE_MODE';
  toggle.setAttribute('aria-busy', 'true');
  try {
    await api.setMode(target);
    notify(target === 'MAINTENANCE_MODE'
      ? 'Maintenance mode requested: processes are being paused'
      : 'Normal operation requested: processes are being resumed');
  } catch (error) {
    reportFailure('Changing the operating mode failed', error);
  } finally {
    toggle.removeAttribute('aria-busy');
  }
  pollSoon();
}

async function loadDisplays() {
  state.displaysLoadedAt = Date.now();
  try {
    const answer = await api.displays();
    view.displays.render(answer.displays ?? []);
  } catch (error) {
    if (!error?.unreachable) view.displays.showError(`Displays unavailable: ${detailOf(error)}`);
  }
}

async function rotate(name, rotation) {
  if (state.displaysBusy) return;
  state.displaysBusy = true;
  view.displays.setBusy(true);
  const what = name === null ? 'all displays' : name;
  try {
    await api.rotate(name, rotation);
    notify(`Rotated ${what} to ${rotation}`);
  } catch (error) {
    reportFailure(`Rotating ${what} to ${rotation} failed`, error);
  } finally {
    await loadDisplays();
    state.displaysBusy = false;
    view.displays.setBusy(false);
  }
}

const POWER = {
  quit: {
    call: api.quit, title: 'Quit the watchdog?', confirmLabel: 'Quit',
    text: 'The watchdog stops every process and ends. Nothing restarts them until it is started again.',
    done: 'Quit requested: the watchdog stops its processes and ends',
  },
  reboot: {
    call: api.reboot, title: 'Reboot the machine?', confirmLabel: 'Reboot',
    text: 'The watchdog stops every process, ends, and the machine restarts.',
    done: 'Reboot requested: the watchdog stops its processes, then the machine restarts',
  },
  powerOff: {
    call: api.powerOff, title: 'Power off the machine?', confirmLabel: 'Power off',
    text: 'The watchdog stops every process, ends, and the machine switches off. Someone has to switch it on again.',
    done: 'Power-off requested: the watchdog stops its processes, then the machine switches off',
  },
};

async function powerAction(kind) {
  const action = POWER[kind];
  if (!(await confirmAction(action))) return;
  try {
    await action.call();
    state.quitting = true;
    notify(action.done);
  } catch (error) {
    if (error?.unreachable) {
      // The watchdog may stop serving before its answer is out: no answer most likely means
      // the request was carried out.
      state.quitting = true;
      notify(`${action.done} (the watchdog did not answer; it is probably ending already)`);
    } else {
      reportFailure(`${action.confirmLabel} failed`, error);
    }
  }
  pollSoon();
}

// Reboot and power-off are offered only where the configuration allows them: the API refuses
// them otherwise.
async function loadConfig() {
  try {
    const config = await api.config();
    byId('config-error').hidden = true;
    renderConfig(byId('config-view'), config);
    view.processes.setPrograms(new Map((config.processes ?? []).map((entry) => [entry.name, entry.program])));
    const allowed = Boolean(config.remote_endpoints && config.remote_endpoints.allow_shutdown);
    byId('reboot-button').hidden = !allowed;
    byId('poweroff-button').hidden = !allowed;
    setText(byId('power-note'), allowed
      ? 'Reboot and power-off stop every process first.'
      : 'Remote reboot and power-off are turned off in the configuration (allow_shutdown).');
  } catch (error) {
    showSectionError('config-error', `Configuration unavailable: ${detailOf(error)}`);
    setText(byId('power-note'), 'Reboot and power-off are offered once the configuration has been read.');
    setTimeout(loadConfig, CONFIG_RETRY_MS);
  }
}

// --- start -----------------------------------------------------------------------------------

setUpConfirmDialog();
byId('maintenance-switch').addEventListener('click', toggleMaintenance);
byId('start-all').addEventListener('click', () => runAllAction('start'));
byId('stop-all').addEventListener('click', () => runAllAction('stop'));
byId('restart-all').addEventListener('click', () => runAllAction('restart'));
byId('displays-refresh').addEventListener('click', () => loadDisplays());
byId('quit-button').addEventListener('click', () => powerAction('quit'));
byId('reboot-button').addEventListener('click', () => powerAction('reboot'));
byId('poweroff-button').addEventListener('click', () => powerAction('powerOff'));
window.addEventListener('unhandledrejection', (event) => alertError(`Page error: ${event.reason}`));

loadConfig();
poll();
