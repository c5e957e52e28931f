// The watchdog's texts about a process, in words for people. The API keeps its own texts; the
// page shows these and keeps the original at hand as the element's title.

const START_FAILURE = {
  'No such file or directory': 'not found',
  'Permission denied': 'is not allowed to run (permission denied)',
  'Exec format error': 'is not a program this machine can run',
  'Not a directory': 'not found (a part of its path is no folder)',
  'Is a directory': 'is a folder, not a program',
};

const KIND_WORDS = {
  Crashed: 'Program crashed',
  Timedout: 'Program did not answer in time',
  ReadError: 'Output of the program could not be read',
  WriteError: 'Input for the program could not be written',
  UnknownError: 'Unknown problem with the program',
};

// How the child-process object reports errors: "QProcess.<Kind>: <detail>".
const KIND = /^QProcess\.(\w+): ([\s\S]*)$/;

export function errorForPeople(text, program) {
  if (text === 'Unexpected clean exit') return 'Program ended by itself, though it should keep running';
  const match = KIND.exec(String(text));
  if (!match) return String(text);
  const [, kind, detail] = match;
  if (kind === 'FailedToStart') {
    const reason = detail.replace(/^(?:Child process set up failed: )?(?:execve: )?/, '');
    const what = program || 'the program';
    const words = START_FAILURE[reason];
    return words ? `Program could not be started: ${what} ${words}` : `Program could not be started: ${what} (${reason})`;
  }
  const words = KIND_WORDS[kind];
  if (!words) return String(text);
  // Qt's own detail for a crash says nothing more.
  return detail && detail !== 'Process crashed' ? `${words}: ${detail}` : words;
}

const SIGNAL_WORDS = {
  SIGSEGV: 'invalid memory access',
  SIGBUS: 'bad memory access',
  SIGABRT: 'aborted itself',
  SIGFPE: 'arithmetic error',
  SIGILL: 'illegal instruction',
  SIGKILL: 'killed by force',
  SIGTERM: 'asked to end',
  SIGINT: 'interrupted',
  SIGHUP: 'hung up',
  SIGPIPE: 'wrote to a closed pipe',
};

// The last end of a child: "Killed by signal 11 (SIGSEGV): invalid memory access".
export function exitForPeople(exit) {
  if (!exit) return 'Not ended yet';
  if (exit.signal !== null && exit.signal !== undefined) {
    const name = exit.signal_name ? ` (${exit.signal_name})` : '';
    const words = exit.signal_name && SIGNAL_WORDS[exit.signal_name];
    return `Killed by signal ${exit.signal}${name}${words ? `: ${words}` : ''}`;
  }
  return exit.exit_code === 0 ? 'Exited normally (code 0)' : `Exited with code ${exit.exit_code}`;
}

const pad = (value) => String(value).padStart(2, '0');

// A running time to the second, so that it visibly ticks: "42 s", "3 min 05 s", "2 h 07 min", "3 d 4 h".
export function formatUptime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  const s = Math.floor(seconds);
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days) return `${days} d ${hours} h`;
  if (hours) return `${hours} h ${pad(minutes)} min`;
  if (minutes) return `${minutes} min ${pad(s % 60)} s`;
  return `${s} s`;
}
