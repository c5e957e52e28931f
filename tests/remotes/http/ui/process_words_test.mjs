// What the web UI's process table says: the shown state and summary, the buttons a state offers,
// and the watchdog's texts in words for people.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { allowedActions, shownState, summarise } from '../../../../src/remotes/http/ui/js/processes.js';
import { errorForPeople, exitForPeople, formatUptime } from '../../../../src/remotes/http/ui/js/process_words.js';

const status = (name, current, wished = 'RUNNING') => ({ name, current_state: current, wished_state: wished });

test('a crash loop wins over the running state unless the operator or maintenance holds the process', () => {
  const loop = { crash_loop: true };
  const cases = [
    ['RUNNING', 'RUNNING', loop, 'CRASH_LOOP'],
    ['STARTING', 'RUNNING', loop, 'CRASH_LOOP'],
    ['FAILED', 'RUNNING', loop, 'CRASH_LOOP'],
    ['RUNNING', 'RUNNING', { crash_loop: false }, 'RUNNING'],
    ['RUNNING', 'RUNNING', undefined, 'RUNNING'],
    ['STOPPED', 'STOPPED', loop, 'STOPPED'],
    ['STOPPING', 'STOPPED', loop, 'STOPPING'],
    ['MAINTENANCE', 'RUNNING', loop, 'MAINTENANCE'],
  ];
  for (const [current, wished, runtime, expected] of cases) {
    assert.equal(shownState(status('p', current, wished), runtime), expected, `${current}/${wished}`);
  }
});

test('the summary counts crash loops among the failing programs', () => {
  const statuses = [status('a', 'RUNNING'), status('b', 'RUNNING'), status('c', 'FAILED'), status('d', 'STOPPED', 'STOPPED')];
  assert.equal(summarise(statuses), '4 processes: 2 running, 1 stopped, 1 failed (1 failing)');
  const runtimes = new Map([['b', { crash_loop: true }]]);
  assert.equal(summarise(statuses, runtimes), '4 processes: 1 running, 1 crash loop, 1 stopped, 1 failed (2 failing)');
  assert.equal(summarise([status('a', 'RUNNING')]), '1 process: 1 running');
  assert.equal(summarise([]), 'No processes configured.');
});

test('the buttons follow the wished state as well as the state, for every pair of them', () => {
  // [state, wished, Start, Stop, why]
  const cases = [
    ['INIT', 'RUNNING', true, true, 'the autostart is pending'],
    ['INIT', 'STOPPED', true, false, 'never started and not meant to'],
    ['STARTING', 'RUNNING', false, true, 'the child comes'],
    ['STARTING', 'STOPPED', false, true, 'a child comes all the same'],
    ['RUNNING', 'RUNNING', false, true, 'the child runs'],
    ['RUNNING', 'STOPPED', false, true, 'a child runs all the same'],
    ['STOPPING', 'RUNNING', true, true, 'a restart is under way'],
    ['STOPPING', 'STOPPED', true, true, 'the child has not ended yet'],
    ['STOPPED', 'RUNNING', true, true, 'the respawn after a restart is pending'],
    ['STOPPED', 'STOPPED', true, false, 'stopped and meant to stay so'],
    ['FAILED', 'RUNNING', true, true, 'a retry or back-off is pending'],
    ['FAILED', 'STOPPED', true, false, 'a settled stop of a failed process'],
    ['EXITED', 'RUNNING', true, true, 'the respawn is pending'],
    ['EXITED', 'STOPPED', true, false, 'ended and meant to stay so'],
    ['MAINTENANCE', 'RUNNING', true, true, 'it comes back when maintenance ends'],
    ['MAINTENANCE', 'STOPPED', true, false, 'it stays stopped when maintenance ends'],
  ];
  const states = ['INIT', 'STARTING', 'RUNNING', 'STOPPING', 'STOPPED', 'FAILED', 'EXITED', 'MAINTENANCE'];
  assert.deepEqual(cases.map(([state, wished]) => `${state}/${wished}`).sort(),
    states.flatMap((state) => [`${state}/RUNNING`, `${state}/STOPPED`]).sort(), 'every pair once');
  for (const [current, wished, start, stop, why] of cases) {
    assert.deepEqual(allowedActions(status('p', current, wished)), { start, stop, restart: true },
      `${current}/${wished}: ${why}`);
  }
});

test('errors of the child-process object read as words naming the program; other texts stay', () => {
  const program = '/opt/player/bin/player';
  const cases = [
    ['QProcess.FailedToStart: execve: No such file or directory', 'Program could not be started: /opt/player/bin/player not found'],
    ['QProcess.FailedToStart: execve: Permission denied',
      'Program could not be started: /opt/player/bin/player is not allowed to run (permission denied)'],
    ['QProcess.FailedToStart: execve: Exec format error',
      'Program could not be started: /opt/player/bin/player is not a program this machine can run'],
    ['QProcess.FailedToStart: Child process set up failed: execve: No such file or directory',
      'Program could not be started: /opt/player/bin/player not found'],
    ['QProcess.FailedToStart: execve: Too many open files',
      'Program could not be started: /opt/player/bin/player (Too many open files)'],
    ['QProcess.Crashed: Process crashed', 'Program crashed'],
    ['QProcess.UnknownError: Unknown error', 'Unknown problem with the program: Unknown error'],
    ['QProcess.SomethingNew: detail', 'QProcess.SomethingNew: detail'],
    ['Unexpected clean exit', 'Program ended by itself, though it should keep running'],
    ['Some other text', 'Some other text'],
  ];
  for (const [text, expected] of cases) assert.equal(errorForPeople(text, program), expected, text);
  assert.equal(errorForPeople('QProcess.FailedToStart: execve: No such file or directory', undefined),
    'Program could not be started: the program not found');
});

test('the last end in plain words, and an uptime that shows its seconds', () => {
  const exits = [
    [null, 'Not ended yet'],
    [{ exit_code: 0, signal: null, signal_name: null }, 'Exited normally (code 0)'],
    [{ exit_code: 3, signal: null, signal_name: null }, 'Exited with code 3'],
    [{ exit_code: null, signal: 11, signal_name: 'SIGSEGV' }, 'Killed by signal 11 (SIGSEGV): invalid memory access'],
    [{ exit_code: null, signal: 64, signal_name: null }, 'Killed by signal 64'],
  ];
  for (const [exit, expected] of exits) assert.equal(exitForPeople(exit), expected);
  const uptimes = [[0, '0 s'], [59.9, '59 s'], [61, '1 min 01 s'], [3600 * 2 + 7 * 60, '2 h 07 min'],
    [86400 * 3 + 3600 * 4, '3 d 4 h'], [-1, '—'], [NaN, '—']];
  for (const [seconds, expected] of uptimes) assert.equal(formatUptime(seconds), expected, String(seconds));
});
