// The web UI in headless Chromium against the real watchdog supervising real children.
//   node ui_browser_test.mjs --binary <watchdog> --out <directory for screenshots>
// Exits with SKIP_EXIT_CODE when the binary has no HTTP server.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

import { Watchdog, freePorts, makeTempDir, sleep, startXvfb, until } from './real_peers.mjs';

const SKIP_EXIT_CODE = 77;
const CHROMIUM = '/usr/bin/chromium';
// The browser and the watchdog live in different zones, so the log view has to find the
// watchdog's zone itself. POSIX form: UTC+05:45 without needing zone files.
const WATCHDOG_TZ = 'WDT-5:45';
const BROWSER_TZ = 'America/Los_Angeles';
const STATE_TIMEOUT_MS = 20000;
const LOCK_WAIT_MS = 120000;

const { values: options } = parseArgs({ options: { binary: { type: 'string' }, out: { type: 'string' } } });
if (!options.binary || !options.out) {
  console.error('usage: ui_browser_test.mjs --binary <watchdog> --out <directory>');
  process.exit(2);
}
fs.mkdirSync(options.out, { recursive: true });

function configText({ ports, allowShutdown, processes, maxHistory = 10000 }) {
  return `options:
  max_history: ${maxHistory}
  quit_key:
  show_key:
  hide_key:
remote_endpoints:
  command_server_port: ${ports[0]}
  http_port: ${ports[1]}
  prometheus_port: ${ports[2]}
  allow_shutdown: ${allowShutdown}
processes:${processes}
`;
}

// One process entry; each starts at once and comes back `respawnDelay` seconds after it ended.
const entry = (name, program, args, meta = '', respawnDelay = 1) => `
  - name: ${name}
    program: ${program}
    arguments: ${args}
    autostart_delay: 0
    respawn_delay: ${respawnDelay}
    kill_delay: 1${meta && `
    meta:
      ${meta}`}`;

const SUPERVISED = entry('sleeper', '/bin/sleep', '"600"', 'room: lobby')
  + entry('viewer:2', '/bin/sleep', '"600"', 'note: <img src=x onerror="window.injected=1"><b>bold</b>')
  + entry('ticker', '/bin/sh', `-c 'i=0; while true; do i=$((i+1)); echo "tick $i"; sleep 1; done'`);

// The single-instance lock is machine-wide: a watchdog started by anything else on this machine
// makes ours end with 255 at once. Wait for it to go away, within bounds.
async function startHoldingTheLock(watchdog) {
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    watchdog.start();
    // The lock is taken before the first log line.
    await until(() => !watchdog.running || watchdog.stderr.includes('starting up'), { message: 'the watchdog to start' });
    const refused = !watchdog.running && watchdog.exit.code === 255;
    if (!refused) return watchdog;
    if (Date.now() > deadline) throw new Error(`Another watchdog kept the instance lock:\n${watchdog.stderr}`);
    await sleep(1000);
  }
}

const loopback = (hostname) => ['127.0.0.1', 'localhost', '[::1]', '::1'].includes(hostname);

// A test stand: a running watchdog and a browser page on its UI. Requests that leave loopback
// are refused and noted.
async function openStand({ allowShutdown, processes, display, maxHistory }) {
  const dir = makeTempDir();
  const ports = await freePorts(3);
  const watchdog = await startHoldingTheLock(new Watchdog(options.binary, {
    dir: dir.path,
    configText: configText({ ports, allowShutdown, processes, maxHistory }),
    env: {
      QT_QPA_PLATFORM: 'offscreen',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      // Power requests never reach this machine's login manager.
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir.path, 'no-system-bus')}`,
      DISPLAY: display ?? '',
      TZ: WATCHDOG_TZ,
    },
  }));
  const stand = { dir, watchdog, base: `http://127.0.0.1:${ports[1]}`, blocked: [], problems: [] };
  stand.close = async () => {
    await stand.browser?.close();
    await watchdog.stop();
    dir.remove();
  };

  // The HTTP server comes up before the processes are set up: without its line by then, this
  // binary has none.
  try {
    await until(() => watchdog.stderr.includes('processes configured') || watchdog.stderr.includes('Standing by')
      || watchdog.stderr.includes('Starting API/UI endpoint') || !watchdog.running,
    { timeoutMs: 30000, message: 'the watchdog to start' });
    if (!watchdog.stderr.includes('Starting API/UI endpoint')) {
      if (!watchdog.running) throw new Error(`The watchdog ended at start:\n${watchdog.stderr}`);
      await stand.close();
      return null;
    }
    await until(async () => {
      try {
        return (await fetch(`${stand.base}/api/v1/health`)).ok;
      } catch {
        return false;
      }
    }, { timeoutMs: 30000, message: 'the HTTP API to answer' });

    stand.browser = await chromium.launch({ executablePath: CHROMIUM });
    const context = await stand.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: BROWSER_TZ });
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (loopback(url.hostname)) return route.continue();
      stand.blocked.push(url.href);
      return route.abort();
    });
    stand.page = await context.newPage();
    stand.logAnswers = [];
    stand.page.on('response', async (response) => {
      const url = new URL(response.url());
      if (url.pathname !== '/api/v1/logs' || !response.ok()) return;
      let lines;
      try {
        lines = (await response.json()).length;
      } catch {
        return; // the page closed before the body was read: the answer no longer concerns a test
      }
      stand.logAnswers.push({ from: url.searchParams.get('from_timestamp'), lines,
        total: Number(response.headers()['x-log-total']) });
    });
    stand.page.on('pageerror', (error) => stand.problems.push(`page error: ${error.message}`));
    stand.page.on('console', (message) => {
      if (message.type() !== 'error') return;
      // Answers the test provokes on purpose.
      if (stand.expectedFailures?.some((part) => message.location().url.includes(part))) return;
      stand.problems.push(`console: ${message.text()} (${message.location().url})`);
    });
    return stand;
  } catch (error) {
    await stand.close();
    throw error;
  }
}

const processRow = (page, name) => page.locator(`tr.process-row[data-process="${name}"]`);
const stateOf = (page, name) => processRow(page, name).locator('.process-state .badge');

async function waitForText(locator, expected, message, timeoutMs = STATE_TIMEOUT_MS) {
  await until(async () => ((await locator.textContent()) ?? '').trim() === expected,
    { timeoutMs, message: `${message} to read "${expected}"` });
}

async function logLines(page) {
  return page.locator('#log-lines .log-line').allTextContents();
}

async function screenshot(page, name, fullPage = false) {
  const file = path.join(options.out, name);
  // A page or one element of it.
  await page.screenshot(fullPage ? { path: file, fullPage } : { path: file });
  console.log(`# screenshot: ${file}`);
}

const xvfb = await startXvfb();
const stand = await openStand({ allowShutdown: false, processes: SUPERVISED, display: xvfb.display });
if (!stand) {
  await xvfb.stop();
  console.log('# skipped: this watchdog binary has no HTTP server');
  process.exit(SKIP_EXIT_CODE);
}
const { page, watchdog } = stand;

describe('web UI with supervised processes', { concurrency: 1 }, () => {
  before(async () => {
    await page.goto(`${stand.base}/`);
  });

  after(async () => {
    await stand.close();
    await xvfb.stop();
  });

  it('opens from the root address under /ui/ with the product title', async () => {
    assert.equal(new URL(page.url()).pathname, '/ui/');
    assert.equal(await page.title(), 'ORVL Watchdog');
    await waitForText(page.locator('#connection-text'), 'Live', 'the connection state');
    await waitForText(page.locator('#fact-version'), '5.2.2', 'the version');
    await waitForText(page.locator('#top-state'), 'RUNNING', 'the system state');
  });

  it('lists every process with its state, wished state and meta as plain text', async () => {
    await until(async () => (await page.locator('tr.process-row').count()) === 3, { message: 'three process rows' });
    assert.deepEqual(await page.locator('tr.process-row .process-name').allTextContents(), ['sleeper', 'viewer:2', 'ticker']);
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'RUNNING', `state of ${name}`);
    assert.equal((await processRow(page, 'sleeper').locator('.process-wished').textContent()).trim(), 'RUNNING');
    assert.equal(await processRow(page, 'sleeper').locator('.process-meta').textContent(), 'room: lobby');

    // Markup in meta stays text: no element made from it, no script run.
    const meta = processRow(page, 'viewer:2').locator('.process-meta');
    assert.equal(await meta.textContent(), 'note: <img src=x onerror="window.injected=1"><b>bold</b>');
    assert.equal(await meta.locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await waitForText(page.locator('#process-summary'), '3 processes: 3 running', 'the summary');
  });

  it('stops and starts a process through its buttons and shows each new state', async () => {
    await page.getByRole('button', { name: 'Stop sleeper', exact: true }).click();
    await waitForText(stateOf(page, 'sleeper'), 'STOPPED', 'state of sleeper');
    await waitForText(processRow(page, 'sleeper').locator('.process-wished'), 'STOPPED', 'wished state of sleeper');
    assert.equal((await stateOf(page, 'ticker').textContent()).trim(), 'RUNNING');

    await page.getByRole('button', { name: 'Start sleeper', exact: true }).click();
    await waitForText(stateOf(page, 'sleeper'), 'RUNNING', 'state of sleeper');
    await waitForText(processRow(page, 'sleeper').locator('.process-wished'), 'RUNNING', 'wished state of sleeper');
    await watchdog.waitForLog('API: Stop process sleeper');
    await watchdog.waitForLog('API: Start process sleeper');
  });

  it('restarts a process whose name holds a colon', async () => {
    const before = watchdog.stderr.length;
    await page.getByRole('button', { name: 'Restart viewer:2', exact: true }).click();
    await watchdog.waitForLog('API: Restart process viewer:2');
    await until(() => watchdog.stderr.slice(before).includes('Process viewer:2 changed state STARTING -> RUNNING'),
      { timeoutMs: STATE_TIMEOUT_MS, message: 'viewer:2 to run again' });
    await waitForText(stateOf(page, 'viewer:2'), 'RUNNING', 'state of viewer:2');
  });

  it('stops and starts all processes, stopping only after a confirmation', async () => {
    await page.getByRole('button', { name: 'Stop all', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Stop all processes?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await sleep(500);
    assert.ok(!watchdog.stderr.includes('API: Stop all processes'));

    await page.getByRole('button', { name: 'Stop all', exact: true }).click();
    await dialog.getByRole('button', { name: 'Stop all', exact: true }).click();
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'STOPPED', `state of ${name}`);
    await waitForText(page.locator('#process-summary'), '3 processes: 3 stopped', 'the summary');

    await page.getByRole('button', { name: 'Start all', exact: true }).click();
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'RUNNING', `state of ${name}`);
  });

  it('switches maintenance mode on and off', async () => {
    const toggle = page.getByRole('switch', { name: 'Maintenance mode' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    await toggle.click();
    await until(async () => (await toggle.getAttribute('aria-checked')) === 'true', { message: 'the switch to be on' });
    await waitForText(page.locator('#top-state'), 'MAINTENANCE', 'the system state');
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'MAINTENANCE', `state of ${name}`);
    await watchdog.waitForLog('API: Operating mode change to MAINTENANCE_MODE requested');

    await toggle.click();
    await until(async () => (await toggle.getAttribute('aria-checked')) === 'false', { message: 'the switch to be off' });
    await waitForText(page.locator('#top-state'), 'RUNNING', 'the system state');
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'RUNNING', `state of ${name}`);
  });

  it('follows new log lines, each once and in order, from a watchdog in another zone', async () => {
    const count = (await logLines(page)).length;
    await until(async () => (await logLines(page)).some((line) => line.includes('API: Operating mode change to NORMAL_OPERATION requested')),
      { message: 'the mode change in the log view' });
    await until(async () => (await logLines(page)).length > count + 2, { message: 'new log lines' });

    // Everything the history holds, as the view shows it: nothing lost, nothing twice.
    const history = await (await fetch(`${stand.base}/api/v1/logs`)).json();
    await until(async () => (await logLines(page)).length >= history.length, { message: 'the view to catch up' });
    const shown = await logLines(page);
    assert.deepEqual(shown.slice(0, history.length), history);
    assert.ok(shown.some((line) => /\] INFO \[APP\] \(ticker\/stdout\): tick \d+$/.test(line)));

    // Once it has found the watchdog's zone, a poll asks from the newest line and gets a few.
    const answers = stand.logAnswers.length;
    await until(() => stand.logAnswers.length >= answers + 3, { message: 'three more log polls' });
    for (const answer of stand.logAnswers.slice(-3)) {
      assert.notEqual(answer.from, null);
      assert.ok(answer.lines < 20, `a poll answered ${answer.lines} of ${history.length} lines`);
    }
  });

  it('filters the log by process: its output and the lines naming it', async () => {
    const visible = () => page.locator('#log-lines .log-line:not([hidden])').allTextContents();
    await page.locator('#log-process option[value="ticker"]').waitFor({ state: 'attached' });
    await page.selectOption('#log-process', 'ticker');
    const lines = await visible();
    assert.ok(lines.some((line) => line.includes('(ticker/stdout): tick')), 'its output');
    assert.ok(lines.some((line) => line.includes('Process ticker changed state')), 'its state changes');
    for (const line of lines) assert.match(line, /\(ticker\/std(out|err)\)|[Pp]rocess ticker\b/, line);
    assert.match(await page.locator('#log-status').textContent(), /shown of \d+ \(filtered\)/);
    await page.selectOption('#log-process', '');
    assert.ok((await visible()).some((line) => line.includes('sleeper')), 'all processes again');
  });

  it('shows the displays and the detail of a rotation the display refuses', async () => {
    const card = page.locator('.display-card[data-display="screen"]');
    await card.waitFor();
    assert.match(await card.textContent(), /Resolution1280 × 800/);
    assert.equal(await card.getByRole('button', { name: 'Rotate screen to normal' }).getAttribute('aria-pressed'), 'true');

    stand.expectedFailures = ['/rotation'];
    await card.getByRole('button', { name: 'Rotate screen to left' }).click();
    const alert = page.locator('#alerts .message-error').filter({ hasText: 'Rotating screen to left failed' });
    await alert.waitFor();
    assert.match(await alert.textContent(), /Failed to rotate display screen: \S*xrandr: output screen cannot use rotation "left"/);
    await alert.getByRole('button', { name: 'Dismiss message' }).click();
    await alert.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Rotate all displays to inverted' }).click();
    await page.locator('#alerts .message-error').filter({ hasText: 'Rotating all displays to inverted failed' }).waitFor();
    await page.locator('#alerts .message-close').first().click();
  });

  it('shows the configuration and offers neither reboot nor power-off when they are not allowed', async () => {
    const view = page.locator('#config-view');
    await view.getByText('Process entries (3)').waitFor();
    assert.match(await view.textContent(), /HTTP port\d+/);
    assert.ok((await view.textContent()).includes('/bin/sleep'));
    assert.equal(await page.getByRole('button', { name: 'Reboot machine' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Power off machine' }).count(), 0);
    assert.ok(await page.getByRole('button', { name: 'Quit watchdog' }).isVisible());
    assert.match(await page.locator('#power-note').textContent(), /turned off in the configuration/);
  });

  it('shows the last errors of a process on demand', async () => {
    // A child killed from outside is recorded as an error of its process.
    const pid = await until(() => {
      const match = /Process sleeper changed state STARTING -> RUNNING/.test(watchdog.stderr);
      return match && findChild(watchdog.child.pid, 'sleep');
    }, { message: 'the pid of a sleep child' });
    process.kill(pid, 'SIGKILL');
    const row = page.locator('tr.process-row').filter({ has: page.locator('[data-errors="some"]') }).first();
    await row.waitFor({ timeout: STATE_TIMEOUT_MS });
    const toggle = row.getByRole('button', { name: /^Last errors of / });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const list = page.locator(`#${await toggle.getAttribute('aria-controls')}`);
    assert.ok(await list.isVisible());
    assert.match(await list.textContent(), /QProcess\.Crashed|exited|error/i);
  });

  it('lays out at laptop and phone widths: whole menu, even rotation buttons, notices out of the way', async () => {
    const stats = await page.evaluate(async () => (await (await fetch('/api/v1/system')).json()).system_stats);
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 844 });
      await sleep(300);
      for (const link of await page.locator('.section-nav a').all()) {
        const box = await link.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `menu entry ${await link.textContent()} whole at ${width}`);
      }
      const tops = await page.locator('.display-card .rotation-group button').evaluateAll(
        (buttons) => buttons.map((button) => Math.round(button.getBoundingClientRect().top)));
      const rows = new Map();
      for (const top of tops) rows.set(top, (rows.get(top) ?? 0) + 1);
      assert.deepEqual([...rows.values()], [2, 2], `rotation buttons in two even rows at ${width}`);
      // A notice lets taps through to the button below it.
      assert.equal(await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.className = 'message message-notice';
        document.getElementById('notices').append(probe);
        const through = getComputedStyle(probe).pointerEvents;
        probe.remove();
        return through;
      }), 'none');
    }
    if (!stats || stats.total_startups === 0) {
      assert.ok(await page.locator('#boot-facts').isHidden(), 'no zeros for an empty history');
      assert.match(await page.locator('#boot-empty').textContent(), /No boot history recorded|Not collected yet/);
    } else {
      assert.ok(await page.locator('#boot-facts').isVisible());
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('writes screenshots at 1280x800 and at a narrow width', async () => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'ui-1280x800.png');
    await screenshot(page, 'ui-1280x800-full.png', true);
    await page.setViewportSize({ width: 390, height: 844 });
    await sleep(300);
    await screenshot(page, 'ui-390x844.png');
    await page.locator('#processes').scrollIntoViewIfNeeded();
    await screenshot(page, 'ui-390x844-processes.png');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('loaded nothing from outside loopback and logged no errors', () => {
    assert.deepEqual(stand.blocked, []);
    assert.deepEqual(stand.problems, []);
  });

  it('quits the watchdog only after a confirmation', async () => {
    await page.getByRole('button', { name: 'Quit watchdog' }).click();
    const dialog = page.getByRole('dialog', { name: 'Quit the watchdog?' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await sleep(500);
    assert.ok(watchdog.running);
    assert.ok(!watchdog.stderr.includes('API: Watchdog quit requested'));

    await page.getByRole('button', { name: 'Quit watchdog' }).click();
    await dialog.getByRole('button', { name: 'Quit', exact: true }).click();
    const exit = await watchdog.waitForExit();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(watchdog.stderr.includes('API: Watchdog quit requested'));
    await waitForText(page.locator('#connection-text'), 'Watchdog has ended', 'the connection state');
    // What the page knew is no longer the state: no green RUNNING after the end.
    for (const name of ['sleeper', 'viewer:2', 'ticker']) await waitForText(stateOf(page, name), 'unknown', `state of ${name}`);
    await waitForText(page.locator('#top-state'), 'unknown', 'the system state');
    assert.equal(await page.locator('.badge[data-state="RUNNING"]').count(), 0);
  });
});

describe('web UI where reboot and power-off are allowed', { concurrency: 1 }, () => {
  let second;

  before(async () => {
    second = await openStand({ allowShutdown: true, processes: '', display: null });
    assert.ok(second, 'the watchdog serves HTTP');
    // Without an X server the display tools fail: the page shows that, nothing more.
    second.expectedFailures = ['/api/v1/displays'];
    await second.page.goto(`${second.base}/ui/`);
  });

  after(async () => {
    await second?.close();
  });

  it('offers reboot and power-off, each behind a confirmation', async () => {
    const { page, watchdog } = second;
    await waitForText(page.locator('#power-note'), 'Reboot and power-off stop every process first.', 'the power note');
    for (const [button, title] of [['Reboot machine', 'Reboot the machine?'], ['Power off machine', 'Power off the machine?']]) {
      await page.getByRole('button', { name: button }).click();
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });
    }
    await sleep(500);
    assert.ok(watchdog.running);
    assert.ok(!watchdog.stderr.includes('API: System restart requested'));
    assert.ok(!watchdog.stderr.includes('API: System shutdown requested'));
  });

  it('shows an empty process list and a display failure in their sections', async () => {
    const { page } = second;
    await page.locator('#processes-empty').waitFor();
    await waitForText(page.locator('#process-summary'), 'No processes configured.', 'the summary');
    const error = page.locator('#displays-error');
    await error.waitFor();
    assert.match(await error.textContent(), /^Displays unavailable: /);
    assert.deepEqual(second.blocked, []);
    assert.deepEqual(second.problems, []);
  });
});

// Programs that keep failing: one crashes a moment after each start, one cannot be started.
const FAILING = entry('steady', '/bin/sleep', '"600"')
  + entry('crasher', '/bin/sh', `-c 'sleep 0.2; kill -SEGV $$'`)
  + entry('player', '/opt/player/bin/player', '""');

describe('web UI with programs that keep failing', { concurrency: 1 }, () => {
  let third;
  let page;

  before(async () => {
    third = await openStand({ allowShutdown: false, processes: FAILING, display: null });
    assert.ok(third, 'the watchdog serves HTTP');
    third.expectedFailures = ['/api/v1/displays'];
    page = third.page;
    await page.goto(`${third.base}/ui/`);
  });

  after(async () => {
    await third?.close();
  });

  it('shows a crash loop over the running state and counts the failing programs', async () => {
    await waitForText(stateOf(page, 'crasher'), 'CRASH LOOP', 'state of crasher');
    await waitForText(stateOf(page, 'player'), 'CRASH LOOP', 'state of player');
    await waitForText(stateOf(page, 'steady'), 'RUNNING', 'state of steady');
    await waitForText(page.locator('#process-summary'), '3 processes: 1 running, 2 crash loop (2 failing)', 'the summary');
    // The specified record keeps its own states.
    const statuses = (await (await fetch(`${third.base}/api/v1/processes`)).json()).process_statuses;
    assert.ok(statuses.every((status) => status.current_state !== 'CRASH_LOOP'));
  });

  it('tells how the last child ended, how often it was started, and its pid while it runs', async () => {
    const crasher = processRow(page, 'crasher');
    await waitForText(crasher.locator('.process-last-exit'), 'Killed by signal 11 (SIGSEGV): invalid memory access',
      'last exit of crasher');
    await until(async () => Number(await crasher.locator('.process-starts').textContent()) >= 3, { message: 'three starts' });
    const player = processRow(page, 'player');
    assert.equal((await player.locator('.process-starts').textContent()).trim(), '0');
    assert.equal((await player.locator('.process-last-exit').textContent()).trim(), 'Not ended yet');
    assert.equal((await player.locator('.process-pid').textContent()).trim(), '—');

    const steady = processRow(page, 'steady');
    const pid = await until(() => findChild(third.watchdog.child.pid, 'sleep'), { message: 'the sleep child' });
    await waitForText(steady.locator('.process-pid'), String(pid), 'pid of steady');
    assert.equal((await steady.locator('.process-starts').textContent()).trim(), '1');
  });

  it('ticks the uptime between two polls', async () => {
    let polls = 0;
    const count = (response) => { if (new URL(response.url()).pathname === '/api/v1/runtime/processes') polls += 1; };
    page.on('response', count);
    try {
      const uptime = processRow(page, 'steady').locator('.process-uptime');
      let ticked = false;
      for (let attempt = 0; attempt < 10 && !ticked; attempt += 1) {
        const before = { text: await uptime.textContent(), polls };
        await sleep(1100);
        ticked = polls === before.polls && (await uptime.textContent()) !== before.text;
      }
      assert.ok(ticked, 'the uptime changed without a poll in between');
      assert.match(await uptime.textContent(), /^\d+ s$|^\d+ min \d\d s$/);
    } finally {
      page.off('response', count);
    }
  });

  it('names the program that could not be started, in words; the API keeps its text', async () => {
    const toggle = page.getByRole('button', { name: 'Last errors of player' });
    await toggle.click();
    const list = page.locator(`#${await toggle.getAttribute('aria-controls')}`);
    const first = list.locator('.error-text').first();
    await waitForText(first, 'Program could not be started: /opt/player/bin/player not found', 'the error text');
    assert.equal(await first.getAttribute('title'), 'QProcess.FailedToStart: execve: No such file or directory');
    const statuses = (await (await fetch(`${third.base}/api/v1/processes`)).json()).process_statuses;
    const player = statuses.find((status) => status.name === 'player');
    assert.equal(player.last_errors.at(-1).error, 'QProcess.FailedToStart: execve: No such file or directory');
    await toggle.click();
  });

  it('offers only the buttons that fit the state, and says when a start waits for maintenance', async () => {
    const start = page.getByRole('button', { name: 'Start steady', exact: true });
    const stop = page.getByRole('button', { name: 'Stop steady', exact: true });
    await until(async () => (await start.getAttribute('aria-disabled')) === 'true', { message: 'Start off while running' });
    assert.equal(await stop.getAttribute('aria-disabled'), null);
    await stop.click();
    await waitForText(stateOf(page, 'steady'), 'STOPPED', 'state of steady');
    await until(async () => (await stop.getAttribute('aria-disabled')) === 'true', { message: 'Stop off while stopped' });
    assert.equal(await start.getAttribute('aria-disabled'), null);

    const toggle = page.getByRole('switch', { name: 'Maintenance mode' });
    await toggle.click();
    await page.locator('#maintenance-note').waitFor();
    assert.match(await page.locator('#maintenance-note').textContent(), /Start takes effect\s+when maintenance ends/);
    assert.equal(await start.getAttribute('title'), 'Takes effect when maintenance ends');
    await start.click();
    await page.locator('#notices .message').filter({ hasText: 'Start of steady requested: it takes effect when maintenance ends' })
      .waitFor();
    await toggle.click();
    await page.locator('#maintenance-note').waitFor({ state: 'hidden' });
    await waitForText(stateOf(page, 'steady'), 'RUNNING', 'state of steady');
  });

  it('lays the new columns out at phone width and writes screenshots of the process table', async () => {
    await waitForText(stateOf(page, 'steady'), 'RUNNING', 'state of steady');
    // The notices of the steps before would cover the table in the pictures.
    await page.evaluate(() => document.getElementById('notices').replaceChildren());
    await page.locator('#processes').scrollIntoViewIfNeeded();
    await screenshot(page.locator('#processes'), 'processes-1280x800.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await sleep(300);
    for (const row of await page.locator('tr.process-row').all()) {
      for (const cell of ['.process-uptime', '.process-starts', '.process-last-exit', '.process-pid']) {
        const box = await row.locator(cell).boundingBox();
        assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= 390, `${cell} inside the card at 390`);
        const label = await row.locator(cell).evaluate((node) => getComputedStyle(node, '::before').content);
        assert.notEqual(label, 'none', `${cell} labelled on a card`);
      }
    }
    await page.locator('#processes').scrollIntoViewIfNeeded();
    await screenshot(page.locator('#processes'), 'processes-390x844.png');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('shows every state as unknown while the watchdog does not answer, and the states again after', async () => {
    assert.deepEqual(third.problems, []);
    // Requests that time out while it is stopped are the point here.
    third.expectedFailures = ['/api/v1/'];
    process.kill(third.watchdog.child.pid, 'SIGSTOP');
    try {
      await waitForText(page.locator('#connection-text'), 'No connection, retrying', 'the connection state', 40000);
      for (const name of ['steady', 'crasher', 'player']) await waitForText(stateOf(page, name), 'unknown', `state of ${name}`);
      assert.equal(await page.locator('.badge[data-state="RUNNING"], .badge[data-state="CRASH_LOOP"]').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Stop steady', exact: true }).getAttribute('aria-disabled'), 'true');
      assert.match(await page.locator('#process-summary').textContent(), /unknown/);
    } finally {
      process.kill(third.watchdog.child.pid, 'SIGCONT');
    }
    await waitForText(page.locator('#connection-text'), 'Live', 'the connection state', 40000);
    await waitForText(stateOf(page, 'steady'), 'RUNNING', 'state of steady');
    assert.deepEqual(third.blocked, []);
  });
});

// A program that writes a burst of lines each time it starts, more than the small history holds.
const BURST = 300;
const CAPACITY = 50;
const FLOODING = entry('flooder', '/bin/sh',
  `-c 'i=0; while [ $i -lt ${BURST} ]; do echo "flood $i"; i=$((i+1)); done; exec sleep 600'`);

describe('web UI log view over a small history', { concurrency: 1 }, () => {
  let fourth;
  let page;
  const isLastOfBurst = (line) => line.endsWith(`(flooder/stdout): flood ${BURST - 1}`);
  // The history's lines and running total as this test reads them itself.
  const history = async () => {
    const response = await fetch(`${fourth.base}/api/v1/logs`);
    return { lines: await response.json(), total: Number(response.headers.get('x-log-total')) };
  };

  before(async () => {
    fourth = await openStand({ allowShutdown: false, processes: FLOODING, display: null, maxHistory: CAPACITY });
    assert.ok(fourth, 'the watchdog serves HTTP');
    fourth.expectedFailures = ['/api/v1/displays'];
    page = fourth.page;
    await page.goto(`${fourth.base}/ui/`);
  });

  after(async () => {
    await fourth?.close();
  });

  it('states exactly how many lines were missed when a burst overran the history between two polls', async () => {
    // After the first burst, the page has seen the history as it stands (the failing display
    // look-ups of the page add a line now and then).
    await until(async () => {
      const { lines, total } = await history();
      return lines.some(isLastOfBurst) && fourth.logAnswers.at(-1)?.total === total;
    }, { message: 'the page to follow the quiet history' });
    const seenTotal = fourth.logAnswers.at(-1).total;

    // The next poll waits until a second burst has pushed every line the page saw out of the history.
    const held = [];
    let holding = true;
    await page.route('**/api/v1/logs?*', (route) => (holding ? held.push(route) : route.continue()));
    await until(() => held.length > 0, { message: 'the next poll of the log' });
    const answersBefore = fourth.logAnswers.length;
    assert.equal((await fetch(`${fourth.base}/api/v1/processes/flooder:restart`, { method: 'POST' })).status, 204);
    // The first burst's lines are long gone from the history by then.
    await until(async () => {
      const { lines, total } = await history();
      return total >= seenTotal + BURST && lines.some(isLastOfBurst);
    }, { message: 'the second burst' });
    holding = false;
    for (const route of held) await route.continue();

    const notice = page.locator('.log-gap').last();
    await notice.waitFor();
    const text = await notice.textContent();
    const count = Number(/^(\d+) lines were dropped from the watchdog\u2019s history before they could be shown\.$/.exec(text)?.[1]);
    // The answer the page took in full once it did not find its last line any more.
    const full = fourth.logAnswers.slice(answersBefore).find((answer) => answer.from === null);
    assert.ok(full, JSON.stringify(fourth.logAnswers.slice(answersBefore)));
    assert.equal(full.lines, CAPACITY);
    assert.equal(count, full.total - seenTotal - CAPACITY, text);
    assert.ok(count >= BURST - CAPACITY, text);
    await until(async () => (await page.locator('#log-status').textContent()).includes(`${count} lines missed: `),
      { message: 'the log status to count the missed lines' });
    await page.unroute('**/api/v1/logs?*');
    await screenshot(page, 'log-missed-lines.png');
  });

  it('downloads the history as a text file named after the host and the date', async () => {
    let file;
    let expected;
    await until(async () => {
      const before = await history();
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Download' }).click()]);
      const after = await history();
      if (before.total !== after.total) return false;
      file = download.suggestedFilename();
      expected = before.lines.map((line) => `${line}\n`).join('');
      return fs.readFileSync(await download.path(), 'utf8');
    }, { message: 'a download while the history stood still' }).then((content) => assert.equal(content, expected));
    assert.match(file, /^vudevuzerizo-[A-Za-z0-9._-]+-\d{4}-\d\d-\d\d\.log$/);
    assert.ok(expected.includes(`flood ${BURST - 1}\n`));
    assert.deepEqual(fourth.blocked, []);
    assert.deepEqual(fourth.problems, []);
  });
});

// Processes that wait long enough for their next start to be cancelled from the page.
const PENDING_RESPAWN_S = 8;
const PENDING = entry('waiter', '/bin/sleep', '"600"', '', PENDING_RESPAWN_S)
  + entry('quitter', '/bin/sh', `-c 'exit 3'`, '', PENDING_RESPAWN_S)
  + entry('ender', '/bin/true', '""', '', PENDING_RESPAWN_S);

describe('web UI with a start pending', { concurrency: 1 }, () => {
  let fifth;
  let page;

  before(async () => {
    fifth = await openStand({ allowShutdown: false, processes: PENDING, display: null });
    assert.ok(fifth, 'the watchdog serves HTTP');
    fifth.expectedFailures = ['/api/v1/displays'];
    page = fifth.page;
    await page.goto(`${fifth.base}/ui/`);
  });

  after(async () => {
    await fifth?.close();
  });

  it('offers Stop while a respawn is pending, and Stop cancels it', async () => {
    const wished = (name) => processRow(page, name).locator('.process-wished');
    const button = (label, name) => page.getByRole('button', { name: `${label} ${name}`, exact: true });
    const enabled = async (label, name) => (await button(label, name).getAttribute('aria-disabled')) === null;
    // Each row at rest with wished RUNNING: the respawn after a restart, or after the child's own end.
    const cases = [
      { name: 'waiter', states: ['STOPPED'], reach: async () => {
        await waitForText(stateOf(page, 'waiter'), 'RUNNING', 'state of waiter');
        await button('Restart', 'waiter').click();
      } },
      { name: 'quitter', states: ['FAILED', 'CRASH_LOOP'], reach: async () => {} },
      { name: 'ender', states: ['EXITED', 'CRASH_LOOP'], reach: async () => {} },
    ];
    const stoppedAt = new Map();
    for (const { name, states, reach } of cases) {
      await reach();
      await until(async () => states.includes(await stateOf(page, name).getAttribute('data-state'))
        && ((await wished(name).textContent()) ?? '').trim() === 'RUNNING',
      { timeoutMs: STATE_TIMEOUT_MS, message: `${name} to wait for its respawn in ${states.join(' or ')}` });
      assert.ok(await enabled('Stop', name), `Stop ${name} while its respawn is pending`);
      assert.ok(await enabled('Start', name), `Start ${name} while its respawn is pending`);

      await button('Stop', name).click();
      await fifth.watchdog.waitForLog(`API: Stop process ${name}`);
      stoppedAt.set(name, fifth.watchdog.stderr.length);
      await waitForText(wished(name), 'STOPPED', `wished state of ${name}`);
      await until(async () => !(await enabled('Stop', name)), { message: `Stop ${name} off once stopped` });
      assert.ok(await enabled('Start', name), `Start ${name} once stopped`);
    }

    // A respawn scheduled before a stop would have come by now.
    await sleep((PENDING_RESPAWN_S + 2) * 1000);
    const statuses = (await (await fetch(`${fifth.base}/api/v1/processes`)).json()).process_statuses;
    for (const { name } of cases) {
      const later = fifth.watchdog.stderr.slice(stoppedAt.get(name));
      assert.ok(!later.includes(`Starting process ${name}`), `${name} started again:\n${later}`);
      const status = statuses.find((item) => item.name === name);
      assert.equal(status.wished_state, 'STOPPED', name);
      assert.ok(!['STARTING', 'RUNNING', 'STOPPING'].includes(status.current_state), `${name}: ${status.current_state}`);
      assert.ok(!(await enabled('Stop', name)), `Stop ${name} still off`);
    }
    assert.equal(await stateOf(page, 'waiter').getAttribute('data-state'), 'STOPPED');
    assert.deepEqual(fifth.blocked, []);
    assert.deepEqual(fifth.problems, []);
  });
});

// The pid of a direct child of `parent` running `command`, from /proc.
function findChild(parent, command) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && name === command) return Number(entry);
    } catch {
      // the process ended meanwhile
    }
  }
  return null;
}
