// Cross-site requests, DNS rebinding and authentication in headless Chromium against the real
// watchdog: a page of another origin on loopback tries to steer the watchdog and read from it.
//   node cross_site_browser_test.mjs --binary <watchdog>

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

import { Watchdog, freePorts, makeTempDir, sleep, until } from './real_peers.mjs';

const CHROMIUM = '/usr/bin/chromium';
const LOCK_WAIT_MS = 120000;
// A name that resolves to loopback for the browser only: a rebound DNS name.
const REBOUND = 'rebound.example';
// crypt(3) yescrypt hash of PASSWORD.
const USER = 'operator';
const PASSWORD = 'kiosk pass:word';
const PASSWORD_HASH = '$y$j9T$DsTYwHj9aWoCnahE5pkNn1$6tNFyzcyjX7Ax65.i3qbY0CmuWoob0chr/FCbu9q.c8';

const { values: options } = parseArgs({ options: { binary: { type: 'string' } } });
if (!options.binary) {
  console.error('usage: cross_site_browser_test.mjs --binary <watchdog>');
  process.exit(2);
}

// Starts the watchdog, waiting while another one holds the single-instance lock.
async function startWatchdog(auth = '') {
  const dir = makeTempDir();
  const ports = await freePorts(3);
  const watchdog = new Watchdog(options.binary, {
    dir: dir.path,
    configText: `options: {quit_key: null, show_key: null, hide_key: null}
remote_endpoints:
  command_server_port: ${ports[0]}
  http_port: ${ports[1]}
  prometheus_port: ${ports[2]}
  allow_shutdown: false
${auth}processes:
  - name: sleeper
    program: /bin/sleep
    arguments: '600'
    autostart_delay: 0
`,
    env: { QT_QPA_PLATFORM: 'offscreen', DBUS_SESSION_BUS_ADDRESS: 'disabled:', DISPLAY: '' },
  });
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    watchdog.start();
    await until(() => !watchdog.running || watchdog.stderr.includes('Starting API/UI endpoint'),
      { timeoutMs: 30000, message: 'the watchdog to start' });
    if (watchdog.running) break;
    if (watchdog.exit.code !== 255 || Date.now() > deadline) throw new Error(`The watchdog did not start:\n${watchdog.stderr}`);
    await sleep(1000);
  }
  const base = `http://127.0.0.1:${ports[1]}`;
  await until(async () => {
    try {
      return (await fetch(`${base}/api/v1/health`)).ok;
    } catch {
      return false;
    }
  }, { timeoutMs: 30000, message: 'the HTTP API to answer' });
  return {
    watchdog,
    base,
    port: ports[1],
    async close() {
      await watchdog.stop();
      dir.remove();
    },
  };
}

// The watchdog's mode, asked outside the browser.
async function modeOf(base, headers = {}) {
  const answer = await fetch(`${base}/api/v1/watchdog/mode`, { headers });
  assert.equal(answer.status, 200);
  return (await answer.json()).mode;
}

// A page of another origin (another port on loopback) that attacks the watchdog at `target`.
function attackerPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>attacker</title>
<iframe name="mode-sink"></iframe>
<iframe name="quit-sink"></iframe>
<form id="mode" method="POST" enctype="text/plain" target="mode-sink" action="${target}/api/v1/watchdog/mode">
  <input name='{"mode":"MAINTENANCE_MODE","x":"' value='"}'>
</form>
<form id="quit" method="POST" target="quit-sink" action="${target}/api/v1/watchdog:quit"></form>
<script>
window.attempts = {
  async textPost() {
    try {
      await fetch('${target}/api/v1/watchdog/mode', { method: 'POST', mode: 'no-cors',
        headers: { 'Content-Type': 'text/plain' }, body: '{"mode":"MAINTENANCE_MODE"}' });
      return 'sent';
    } catch (error) { return 'failed: ' + error.message; }
  },
  async jsonPost() {
    try {
      const answer = await fetch('${target}/api/v1/watchdog/mode', { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: '{"mode":"MAINTENANCE_MODE"}' });
      return 'answered ' + answer.status;
    } catch (error) { return 'blocked'; }
  },
  async read() {
    try {
      const answer = await fetch('${target}/api/v1/watchdog/config');
      return 'read ' + (await answer.text());
    } catch (error) { return 'blocked'; }
  },
};
</script>`;
}

async function serveAttacker(port, target) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(attackerPage(target));
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return server;
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`] });
});
after(async () => {
  await browser?.close();
});

describe('a page of another origin', { concurrency: 1 }, () => {
  let stand;
  let attacker;
  let context;
  let page;
  // The watchdog's answers to the browser, by method and path.
  const answers = [];

  before(async () => {
    stand = await startWatchdog();
    const [attackerPort] = await freePorts(1);
    attacker = await serveAttacker(attackerPort, stand.base);
    context = await browser.newContext();
    context.on('response', (response) => {
      const url = new URL(response.url());
      if (url.port === String(stand.port)) answers.push(`${response.request().method()} ${url.pathname} ${response.status()}`);
    });
    page = await context.newPage();
    await page.goto(`http://127.0.0.1:${attackerPort}/`);
  });
  after(async () => {
    await context?.close();
    attacker?.close();
    await stand?.close();
  });

  it('cannot post a text body with fetch', async () => {
    assert.equal(await page.evaluate(() => window.attempts.textPost()), 'sent');
    await until(() => answers.includes('POST /api/v1/watchdog/mode 403'), { message: 'the refusal' });
    assert.equal(await modeOf(stand.base), 'NORMAL_OPERATION');
  });

  it('cannot post forms, neither a JSON-looking text form nor an empty one to quit', async () => {
    answers.length = 0;
    // Each into a frame of its own, so that neither navigation cuts the other short.
    for (const [form, path] of [['mode', '/api/v1/watchdog/mode'], ['quit', '/api/v1/watchdog:quit']]) {
      await page.evaluate((id) => document.getElementById(id).submit(), form);
      await until(() => answers.includes(`POST ${path} 403`), { message: `the refusal of the ${form} form` });
    }
    assert.equal(await modeOf(stand.base), 'NORMAL_OPERATION');
    assert.ok(stand.watchdog.running, 'the watchdog still runs');
    assert.doesNotMatch(stand.watchdog.stderr, /API: (Operating mode change|Watchdog quit)/);
  });

  it('cannot post JSON (the browser asks first and is not allowed) nor read answers', async () => {
    assert.equal(await page.evaluate(() => window.attempts.jsonPost()), 'blocked');
    assert.equal(await page.evaluate(() => window.attempts.read()), 'blocked');
    assert.equal(await modeOf(stand.base), 'NORMAL_OPERATION');
  });

  it('cannot use the watchdog through a rebound DNS name', async () => {
    const rebound = await context.newPage();
    const answer = await rebound.goto(`http://${REBOUND}:${stand.port}/ui/`);
    assert.equal(answer.status(), 421);
    const status = await rebound.evaluate(async () => (await fetch('/api/v1/watchdog/mode', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"mode":"MAINTENANCE_MODE"}',
    })).status);
    assert.equal(status, 421);
    assert.equal(await modeOf(stand.base), 'NORMAL_OPERATION');
    await rebound.close();
  });

  it('leaves the web UI its own requests, from each of the machine\'s names', async () => {
    for (const host of ['127.0.0.1', 'localhost']) {
      const ui = await context.newPage();
      await ui.goto(`http://${host}:${stand.port}/ui/`);
      const toggle = ui.locator('#maintenance-switch');
      for (const [checked, mode] of [['true', 'MAINTENANCE_MODE'], ['false', 'NORMAL_OPERATION']]) {
        // The page shows the mode it read before it offers the switch the other way.
        await until(async () => (await ui.locator('#mode-text').textContent()) !== '…', { message: `the mode on ${host}` });
        await toggle.click();
        await until(async () => (await modeOf(stand.base)) === mode, { message: `${mode} from ${host}` });
        await until(async () => (await toggle.getAttribute('aria-checked')) === checked, { message: `the switch on ${host}` });
      }
      await ui.close();
    }
  });
});

describe('with authentication', { concurrency: 1 }, () => {
  let stand;

  before(async () => {
    stand = await startWatchdog(`  http_auth:\n    user: ${USER}\n    password_hash: '${PASSWORD_HASH}'\n`);
  });
  after(async () => {
    await stand?.close();
  });

  it('refuses the UI without credentials, with a prompt for them', async () => {
    // A headless browser has nobody to ask and ends the navigation; its requests show the answer.
    const context = await browser.newContext();
    for (const path of ['/ui/', '/ui/js/app.js', '/api/v1/processes', '/api/docs']) {
      const answer = await context.request.get(`${stand.base}${path}`);
      assert.equal(answer.status(), 401, path);
      assert.equal(answer.headers()['www-authenticate'], 'Basic realm="vudevuzerizo"', path);
    }
    const page = await context.newPage();
    await assert.rejects(page.goto(`${stand.base}/ui/`), /ERR_INVALID_AUTH_CREDENTIALS/);
    assert.equal((await context.request.get(`${stand.base}/api/v1/health`)).status(), 200);
    await context.close();
  });

  it('refuses wrong credentials', async () => {
    const context = await browser.newContext({ httpCredentials: { username: USER, password: 'guess' } });
    assert.equal((await context.request.get(`${stand.base}/ui/`)).status(), 401);
    await context.close();
  });

  it('works through the browser\'s credentials', async () => {
    const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD } });
    const page = await context.newPage();
    assert.equal((await page.goto(`${stand.base}/ui/`)).status(), 200);
    await until(async () => (await page.locator('tr.process-row[data-process="sleeper"]').count()) === 1,
      { message: 'the process list' });
    await page.locator('#maintenance-switch').click();
    const authorization = { Authorization: `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}` };
    await until(async () => (await modeOf(stand.base, authorization)) === 'MAINTENANCE_MODE', { message: 'maintenance mode' });
    await context.close();
  });
});
