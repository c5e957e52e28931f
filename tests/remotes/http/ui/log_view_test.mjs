// Which log lines the web UI's process filter keeps for a process.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { aboutProcess } from '../../../../src/remotes/http/ui/js/logs.js';

test('a process keeps its own output and the watchdog lines naming it, no other', () => {
  const cases = [
    ['APP', '(player/stdout): frame 12', 'player', true],
    ['APP', '(player/stderr): warning', 'player', true],
    ['APP', '(player2/stdout): frame 12', 'player', false],
    ['APP', '(viewer:2/stdout): hello', 'viewer:2', true],
    ['APP', 'text mentioning (player/stdout) later', 'player', false],
    ['OWD', 'Process player changed state RUNNING -> FAILED', 'player', true],
    ['OWD', 'Starting process player', 'player', true],
    ['OWD', 'Respawning process player in 2s', 'player', true],
    ['OWD', 'Process player: kill_delay must not be negative (-1)', 'player', true],
    ['OWD', 'Process player2 changed state RUNNING -> FAILED', 'player', false],
    ['OWD', 'Starting process player2', 'player', false],
    ['OWD', 'Process viewer:2 set up with config: name=...', 'viewer:2', true],
    ['OWD', 'Setting operating mode to MAINTENANCE_MODE', 'player', false],
  ];
  for (const [component, message, name, expected] of cases) {
    assert.equal(aboutProcess(component, message, name), expected, `${name} in [${component}] ${message}`);
  }
});
