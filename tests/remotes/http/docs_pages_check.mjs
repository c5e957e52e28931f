// Swagger UI and ReDoc pages of the running watchdog in headless Chromium with no network but
// loopback: both render every operation; screenshots are written for a person to look at.
//   node docs_pages_check.mjs <watchdog binary> <node_modules directory> <screenshot directory>
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { startWatchdog } from './watchdog_run.mjs';

const [binary, modules, shots] = process.argv.slice(2);
const require = createRequire(join(modules, 'noop.js'));
const { chromium } = require('playwright-core');
mkdirSync(shots, { recursive: true });

const watchdog = await startWatchdog(binary, { processes: ['player'] });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
try {
  const document = await (await fetch(`${watchdog.base}/openapi.json`)).json();
  const summaries = Object.values(document.paths).flatMap((methods) => Object.values(methods).map((op) => op.summary));
  assert.equal(summaries.length, 22);

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const outside = [];
  await context.route('**/*', (route) => {
    const { hostname } = new URL(route.request().url());
    if (hostname === '127.0.0.1' || hostname === 'localhost') return route.continue();
    outside.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // Refusals of the page's own policy show as console errors: nothing may be asked off the machine.
  const refused = [];
  page.on('console', (message) => {
    if (message.type() === 'error' && message.text().includes('Content Security Policy')) refused.push(message.text());
  });

  await page.goto(`${watchdog.base}/api/docs`);
  await page.waitForSelector('.opblock', { timeout: 30000 });
  const blocks = await page.locator('.opblock').count();
  assert.equal(blocks, summaries.length, 'Swagger UI shows every operation');
  const swaggerText = await page.locator('#swagger-ui').innerText();
  for (const tag of ['System', 'Displays', 'Watchdog', 'Processes']) assert.ok(swaggerText.includes(tag), tag);
  assert.ok(swaggerText.includes('VUDEVuzerizo API'));
  await page.screenshot({ path: join(shots, 'docs-swagger.png'), fullPage: false });
  // One operation opened, to show its parameters and answers.
  await page.locator('.opblock-summary-path', { hasText: '/api/v1/processes/{name}:restart' }).first().click();
  await page.waitForSelector('.opblock.is-open');
  await page.screenshot({ path: join(shots, 'docs-swagger-operation.png'), fullPage: false });

  await page.goto(`${watchdog.base}/api/redoc`);
  await page.waitForSelector('[data-section-id]', { timeout: 30000 });
  await page.waitForFunction((expected) => document.body.innerText.includes(expected), summaries.at(-1));
  const redocText = await page.locator('body').innerText();
  for (const summary of summaries) assert.ok(redocText.includes(summary), `ReDoc shows ${summary}`);
  await page.screenshot({ path: join(shots, 'docs-redoc.png'), fullPage: false });

  assert.deepEqual(outside, [], 'no request left the machine');
  assert.deepEqual(errors, [], 'no script errors');
  assert.deepEqual(refused, [], 'nothing refused by the page policy');
  console.log(`Documentation pages render ${summaries.length} operations; screenshots in ${shots}`);
} finally {
  await browser.close();
  await watchdog.stop();
}
