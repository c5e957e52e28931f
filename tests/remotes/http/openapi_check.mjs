// The OpenAPI document of the running watchdog, checked by an independent validator; every route
// is in it, what the reading routes answer matches their documented schemas, and every status the
// error cases of each route get is declared for that route, with a body of the declared schema.
//   node openapi_check.mjs <watchdog binary> <node_modules directory>
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { startWatchdog } from './watchdog_run.mjs';

const [binary, modules] = process.argv.slice(2);
const require = createRequire(join(modules, 'noop.js'));
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020').default;

const ROUTES = [
  ['get', '/system', 'get_system_status'],
  ['post', '/system:shutdown', 'shutdown_system'],
  ['post', '/system:reboot', 'reboot_system'],
  ['get', '/displays', 'get_connected_displays_info'],
  ['get', '/displays/{name}', 'get_display_info'],
  ['post', '/displays/_all_/rotation', 'rotate_all_connected_displays'],
  ['post', '/displays/{name}/rotation', 'rotate_display'],
  ['get', '/watchdog/config', 'get_watchdog_config'],
  ['get', '/watchdog/mode', 'get_operating_mode'],
  ['post', '/watchdog:quit', 'quit_watchdog'],
  ['post', '/watchdog/mode', 'set_operating_mode'],
  ['get', '/logs', 'list_log_entries'],
  ['get', '/logs.txt', 'download_log'],
  ['get', '/health', 'health'],
  ['get', '/processes', 'list_processes'],
  ['post', '/processes:start', 'start_all_processes'],
  ['post', '/processes:stop', 'stop_all_processes'],
  ['post', '/processes:restart', 'restart_all_processes'],
  ['post', '/processes/{name}:start', 'start_process'],
  ['post', '/processes/{name}:stop', 'stop_process'],
  ['post', '/processes/{name}:restart', 'restart_process'],
  ['get', '/runtime/processes', 'list_processes_runtime'],
];

// A copy of the schemas that also refuses members the document does not declare, so that a
// record that grew a field without its schema is caught.
function closed(schema) {
  if (Array.isArray(schema)) return schema.map(closed);
  if (schema === null || typeof schema !== 'object') return schema;
  const copy = Object.fromEntries(Object.entries(schema).map(([key, value]) => [key, closed(value)]));
  if (copy.type === 'object' && copy.properties && !('additionalProperties' in copy)) copy.additionalProperties = false;
  return copy;
}

// One request as sent, a body also on a GET (which fetch() refuses to send).
function send(base, method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined
      ? { 'Content-Length': 0 }
      : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
    const request = httpRequest(`${base}${target}`, { method, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

const OVERSIZED = JSON.stringify({ mode: 'x'.repeat(100 * 1024) });
const NAMED = (path) => path.replace('{name}', 'nowhere');

// The error cases of each route (by operation), beside the oversized body every route refuses.
// Without a display server the display tools fail, so those routes answer 500 here.
const ERROR_CASES = {
  shutdown_system: [{}],
  reboot_system: [{}],
  get_connected_displays_info: [{}],
  get_display_info: [{}, { target: '/displays/%FF' }],
  rotate_all_connected_displays: [{ body: '{"rotation":"sideways"}' }, { body: '' }, { body: '{"rotation":"left"}' }],
  rotate_display: [{ body: '{"rotation":"sideways"}' }, { body: '{"rotation":"left"}' }, { body: '[1]' }],
  set_operating_mode: [{ body: '{"mode":"ASLEEP"}' }, { body: '' }, { body: '{"mode":' }],
  list_log_entries: [{ target: '/logs?from_timestamp=abc' }, { target: '/logs?from_timestamp=1.5' }],
  start_process: [{}],
  stop_process: [{}],
  restart_process: [{}],
};
// Routes whose success would end the run or act on the processes: only their refusals are sent.
const ACTS = new Set(['quit_watchdog', 'start_all_processes', 'stop_all_processes', 'restart_all_processes']);

const watchdog = await startWatchdog(binary, { processes: ['player', 'second'] });
try {
  const document = await (await fetch(`${watchdog.base}/openapi.json`)).json();
  // validate() dereferences in place: keep the original for the schema checks.
  const api = await SwaggerParser.validate(structuredClone(document));
  assert.equal(api.openapi, '3.1.0');
  assert.equal(api.info.title, 'VUDEVuzerizo API');
  assert.equal(api.info.version, '5.2.2');

  const listed = [];
  for (const [path, methods] of Object.entries(document.paths))
    for (const [method, operation] of Object.entries(methods)) listed.push([method, path, operation.operationId]);
  assert.equal(listed.length, ROUTES.length, 'one operation per route');
  for (const [method, path, operation] of ROUTES) {
    const documented = document.paths[`/api/v1${path}`]?.[method];
    assert.ok(documented, `${method} ${path} missing`);
    assert.equal(documented.operationId, operation);
  }

  const ajv = new Ajv2020({ strict: false, validateFormats: false });
  ajv.addSchema({ $id: 'api', components: { schemas: closed(document.components.schemas) } });
  // The runtime facts are checked once both children run, so that pid and start are filled in.
  const runtimeDeadline = Date.now() + 60000;
  let runtime = [];
  while (Date.now() < runtimeDeadline) {
    runtime = await (await fetch(`${watchdog.base}/api/v1/runtime/processes`)).json();
    if (runtime.length === 2 && runtime.every((entry) => entry.pid !== null)) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(runtime.map((entry) => entry.name), ['player', 'second'], 'configuration order');
  for (const entry of runtime) {
    assert.ok(Number.isInteger(entry.pid) && entry.pid > 0, JSON.stringify(entry));
    assert.equal(entry.starts, 1);
    assert.ok(Date.parse(entry.last_start) <= Date.now());
  }
  const targets = ['/system', '/displays', '/watchdog/config', '/watchdog/mode', '/logs', '/health', '/processes',
                   '/runtime/processes'];
  for (const target of targets) {
    const operation = document.paths[`/api/v1${target}`].get;
    const reply = await fetch(`${watchdog.base}/api/v1${target}`);
    // Without a display server the display tools fail: the route answers 500, nothing to check.
    if (target === '/displays' && reply.status === 500) continue;
    assert.equal(reply.status, 200, target);
    const schema = closed(operation.responses['200'].content['application/json'].schema);
    const resolved = JSON.parse(JSON.stringify(schema).replaceAll('"#/components/', '"api#/components/'));
    const validate = ajv.compile(resolved);
    const body = await reply.json();
    assert.ok(validate(body), `${target}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(body)}`);
  }
  const invalid = await fetch(`${watchdog.base}/api/v1/watchdog/mode`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{"mode":"ASLEEP"}',
  });
  assert.equal(invalid.status, 422);
  const problem = await invalid.json();
  const validateProblem = ajv.compile({ $ref: 'api#/components/schemas/HTTPValidationError' });
  assert.ok(validateProblem(problem), ajv.errorsText(validateProblem.errors));

  // Every answer of every route is declared for it, and its body has the declared schema.
  let checked = 0;
  const answered = new Set();
  for (const [method, path, operationId] of ROUTES) {
    const operation = document.paths[`/api/v1${path}`][method];
    const cases = [{ body: OVERSIZED }, ...(ERROR_CASES[operationId] ?? [])];
    if (method === 'get' && !ACTS.has(operationId)) cases.push({});
    for (const c of cases) {
      const target = `/api/v1${c.target ?? NAMED(path)}`;
      const reply = await send(watchdog.base, method.toUpperCase(), target, c.body);
      const where = `${method} ${target} (${operationId}) answered ${reply.status}`;
      const declared = operation.responses[String(reply.status)];
      assert.ok(declared, `${where}, which the document does not declare: ${reply.text}`);
      answered.add(`${operationId} ${reply.status}`);
      const content = declared.content ?? {};
      const type = (reply.headers['content-type'] ?? '').split(';')[0];
      if (reply.status === 204) {
        assert.equal(reply.text, '', where);
      } else if (content['application/json']) {
        assert.equal(type, 'application/json', where);
        const schema = closed(content['application/json'].schema);
        const validate = ajv.compile(JSON.parse(JSON.stringify(schema).replaceAll('"#/components/', '"api#/components/')));
        const body = JSON.parse(reply.text);
        assert.ok(validate(body), `${where}: ${ajv.errorsText(validate.errors)}\n${reply.text.slice(0, 500)}`);
      } else {
        const [declaredType] = Object.keys(content);
        assert.equal(type, declaredType.split(';')[0], where);
      }
      for (const header of Object.keys(declared.headers ?? {}))
        assert.ok(reply.headers[header.toLowerCase()] !== undefined, `${where} without its header ${header}`);
      checked += 1;
    }
  }
  // The cases reach the errors they are meant to.
  for (const expected of ['shutdown_system 403', 'reboot_system 403', 'start_process 404', 'rotate_display 422',
    'set_operating_mode 422', 'list_log_entries 422', 'health 413', 'quit_watchdog 413'])
    assert.ok(answered.has(expected), `no ${expected}: ${[...answered].join(', ')}`);
  console.log(`OpenAPI document valid: ${listed.length} operations, responses match their schemas, `
    + `${checked} answers of declared statuses`);
} finally {
  await watchdog.stop();
}
