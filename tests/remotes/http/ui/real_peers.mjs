// The real programs the browser tests run: the watchdog binary and a private X server.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const children = new Set();
// Nothing outlives the test, whatever ends it.
process.on('exit', () => {
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `check` gives a truthy value and returns it; fails with `message` and the last
// value seen when `timeoutMs` has passed.
export async function until(check, { timeoutMs = 20000, intervalMs = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${message}; last value: ${JSON.stringify(last)}`);
    await sleep(intervalMs);
  }
}

// Distinct free TCP ports on loopback, all held open together while they are picked.
export async function freePorts(count) {
  const servers = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  })));
  const ports = servers.map((server) => server.address().port);
  await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  return ports;
}

export function makeTempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wd-ui-test-'));
  return { path: dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Xvfb on a display it picks itself (-displayfd). Without -noreset the server resets whenever its
// last client leaves, and a display tool that connects during the reset is never read from: it
// hangs until its time limit, as the watchdog's tools connect one after the other.
export async function startXvfb() {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${stderr}`)));
  });
  return {
    display,
    stop: () => stopChild(child),
  };
}

async function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  const finished = await Promise.race([ended.then(() => true), sleep(5000).then(() => false)]);
  if (!finished) {
    child.kill('SIGKILL');
    await ended;
  }
}

export class Watchdog {
  constructor(binary, { configText, dir, env = {} }) {
    this.binary = binary;
    this.dir = dir;
    this.configPath = path.join(dir, 'wdconf.yaml');
    fs.writeFileSync(this.configPath, configText);
    this.env = env;
    this.stderr = '';
    this.exit = null;
  }

  start() {
    this.stderr = '';
    this.exit = null;
    this.child = track(spawn(this.binary, ['-c', this.configPath], {
      cwd: this.dir,
      env: { ...process.env, ...this.env },
      stdio: ['ignore', 'ignore', 'pipe'],
    }));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    return this;
  }

  get running() {
    return this.exit === null;
  }

  async waitForLog(text, timeoutMs = 20000) {
    await until(() => this.stderr.includes(text) || !this.running, { timeoutMs, message: `log line "${text}"` });
    if (!this.stderr.includes(text)) throw new Error(`The watchdog ended (${JSON.stringify(this.exit)}) before logging "${text}":\n${this.stderr}`);
  }

  async waitForExit(timeoutMs = 20000) {
    return Promise.race([this.exited, sleep(timeoutMs).then(() => {
      throw new Error(`The watchdog did not end within ${timeoutMs} ms:\n${this.stderr}`);
    })]);
  }

  async stop() {
    if (this.child) await stopChild(this.child);
  }
}
