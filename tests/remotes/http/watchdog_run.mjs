// Starts the built watchdog with a small configuration on free ports and stops it again, for
// the tests that talk to it from Node.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answers(url) {
  try {
    return (await fetch(url)).ok;
  } catch {
    return false;
  }
}

// Runs the watchdog until `stop()`; waits while another instance holds the machine-wide lock.
export async function startWatchdog(binary, { processes = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'wd-node-'));
  const port = await freePort();
  const entries = processes
    .map((name) => `  - name: ${name}\n    program: /bin/sleep\n    arguments: '1000'\n    autostart_delay: 0\n`)
    .join('');
  const config =
    'options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n' +
    `remote_endpoints:\n  http_port: ${port}\n  command_server_port: ${await freePort()}\n` +
    `  prometheus_port: ${await freePort()}\n` +
    // Power requests are refused, and would never reach this machine's login manager anyway.
    '  allow_shutdown: false\n' +
    `processes:\n${entries}`;
  writeFileSync(join(dir, 'wdconf.yaml'), config);
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: 'offscreen',
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(dir, 'no-system-bus')}`,
  };
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 120000;
  for (;;) {
    let output = '';
    const child = spawn(resolve(binary), ['-c', join(dir, 'wdconf.yaml')], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (chunk) => (output += chunk));
    let ended = false;
    child.on('exit', () => (ended = true));
    while (!ended && !(await answers(`${base}/api/v1/health`)) && Date.now() < deadline) await sleep(100);
    if (!ended) {
      return {
        base,
        log: () => output,
        async stop() {
          child.kill('SIGTERM');
          while (!ended) await sleep(50);
          rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (!output.includes('Another instance is currently running') || Date.now() > deadline) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`the watchdog did not start:\n${output}`);
    }
    await sleep(500);
  }
}
