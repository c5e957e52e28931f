// The web UI's config view against the configuration's field lists: every field of a shown record
// has its row or its reason to be left out, and no secret value has a row.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CONFIG_RECORDS } from '../../../../src/remotes/http/ui/js/config_fields.js';
import { SHOWN, UNSHOWN } from '../../../../src/remotes/http/ui/js/config_view.js';

test('every field of a shown record is shown or left out on purpose, once', () => {
  assert.deepEqual(Object.keys(UNSHOWN).sort(), Object.keys(SHOWN).sort());
  for (const [record, rows] of Object.entries(SHOWN)) {
    const listed = CONFIG_RECORDS[record].map((field) => field.name);
    const accounted = [...rows.map(([name]) => name), ...Object.keys(UNSHOWN[record])];
    assert.deepEqual([...accounted].sort(), [...listed].sort(), record);
  }
});

test('no field whose value is a secret has a row', () => {
  for (const [record, rows] of Object.entries(SHOWN)) {
    const secret = CONFIG_RECORDS[record].filter((field) => field.secret === 'value').map((field) => field.name);
    for (const [name] of rows) assert.ok(!secret.includes(name), `${record}.${name}`);
  }
});
