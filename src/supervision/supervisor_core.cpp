/*
 * Runs one supervised process: requests, timers and child reports become events, and `_handle`
 * turns each into the actions of one table row. The child itself is reached only through the host,
 * whose reports come back through `child_running`, `child_ended` and `child_error`. The mutex
 * guards what the status getters read, namely the state, wished state, errors, runtime and
 * crash-loop record. The pending command and the terminating, deferred and held flags are used
 * without it, so events must all arrive on one thread. The helpers take the mutex themselves, so
 * none of them may be called with it held.
 */
#include "supervision/supervisor_core.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "models/text_form.h"

// Nothing is scheduled yet: the timers are only created here, and `begin` arms the first one.
// Their callbacks capture `this`, so the object must stay at its address.
SupervisorCore::SupervisorCore(SupervisorSettings settings, ChildHost& host, SupervisorClock& clock,
                               OperatingModeSource operating_mode)
    : _settings(std::move(settings)),
      _name(_settings.name),
      _host(host),
      _clock(clock),
      _operating_mode(std::move(operating_mode)),
      _log(logging::get_logger("process")),
      _cells(_settings.name),
      _wished_state(_settings.autostart ? ProcessWishedState::RUNNING : ProcessWishedState::STOPPED),
      _crash_loop(_settings.crash_loop, _settings.respawn_seconds),
      _respawn_timer(clock.timer([this] { _handle(ProcessEvent::RESPAWN_DUE); })),
      _kill_timer(clock.timer([this] { _handle(ProcessEvent::KILL_DUE); })),
      _crash_loop_timer(clock.timer([this] { _publish_crash_loop(); }))
{
}

SupervisorCore::~SupervisorCore() = default;

// Autostart borrows the respawn timer, so the first start arrives as RESPAWN_DUE like any later
// one. The state stays INIT meanwhile, which is how a stop knows to cancel the autostart.
void SupervisorCore::begin()
{
    if (_settings.autostart) {
        _log->info("Process {} scheduled to start in {} seconds", _name, _settings.autostart_seconds);
        _respawn_timer->start(std::chrono::milliseconds(_settings.autostart_seconds * 1000));
    } else {
        _log->info("Process {} will not start automatically", _name);
    }
}

ProcessState SupervisorCore::state() const
{
    std::lock_guard lock(_status_mutex);
    return _state;
}

ProcessStatus SupervisorCore::status() const
{
    ProcessStatus status;
    status.name = _name;
    std::lock_guard lock(_status_mutex);
    status.current_state = _state;
    status.errors_count = _total_errors_count;
    status.last_errors = _errors;
    status.wished_state = _wished_state;
    return status;
}

ProcessRuntime SupervisorCore::runtime() const
{
    ProcessRuntime runtime;
    runtime.name = _name;
    // One moment serves the uptime, the failure count and the crash-loop flag, so the three agree
    // with each other.
    const auto now = _clock.now();
    std::lock_guard lock(_status_mutex);
    runtime.pid = _runtime.pid;
    runtime.last_start = _runtime.last_start;
    runtime.last_end = _runtime.last_end;
    if (const auto up_since = _crash_loop.up_since())
        runtime.uptime_seconds = std::chrono::duration<double>(now - *up_since).count();
    runtime.starts = _runtime.starts;
    runtime.last_exit = _runtime.last_exit;
    runtime.recent_failures = _crash_loop.recent_failures(now);
    runtime.crash_loop = _crash_loop.shown(now);
    return runtime;
}

CrashLoopState SupervisorCore::crash_loop() const
{
    const auto now = _clock.now();
    std::lock_guard lock(_status_mutex);
    return _crash_loop.state(now);
}

void SupervisorCore::set_crash_loop_policy(const CrashLoopPolicy& policy)
{
    std::lock_guard lock(_status_mutex);
    _crash_loop.set_policy(policy);
}

// The pid and the start are recorded whatever the state. If the child reports Running while it is
// already being terminated, it still counts as a start, but the table leaves the state alone.
void SupervisorCore::child_running(std::int64_t pid)
{
    const UtcTimestamp now = _clock.utc_now();
    std::int64_t starts;
    {
        std::lock_guard lock(_status_mutex);
        _runtime.pid = pid;
        _runtime.last_start = now;
        _crash_loop.came_up(_clock.now());
        starts = ++_runtime.starts;
    }
    _cells.starts(starts, now);
    _handle(ProcessEvent::CHILD_RUNNING);
}

// The end is entered in the crash-loop record before the event is handled, because handling it may
// count a failure and read the next wait from that same record.
void SupervisorCore::child_ended(int exit_code, const ProcessExit& end)
{
    _log->info("Process {} exited with code {}", _name, exit_code);
    {
        std::lock_guard lock(_status_mutex);
        // The failures before a good run are over.
        _crash_loop.ended(_clock.now());
        _runtime.pid.reset();
        _runtime.last_end = _clock.utc_now();
        _runtime.last_exit = end;
    }
    _cells.last_exit(end);
    _handle(ProcessEvent::CHILD_ENDED, nullptr, exit_code);
}

// The text is passed by pointer and used only during this call; it reaches the log only if the
// chosen row has RECORD_ERROR.
void SupervisorCore::child_error(ProcessEvent event, const std::string& error)
{
    _handle(event, &error);
}

// Goes around the table: the state, wished state and pending command stay as they are. Stopping
// both timers first drops a start already scheduled and the delayed kill that this one replaces.
void SupervisorCore::kill_now()
{
    _respawn_timer->stop();
    _kill_timer->stop();
    _log->info("Killing process {}", _name);
    _host.kill_child();
}

ProcessFacts SupervisorCore::_facts() const
{
    ProcessFacts facts;
    {
        std::lock_guard lock(_status_mutex);
        facts.state = _state;
        facts.wished = _wished_state;
    }
    facts.pending = _pending_command;
    facts.child = _host.has_child();
    facts.terminating = _terminating;
    facts.start_deferred = _start_deferred;
    facts.held = _held;
    return facts;
}

// The one place that acts on an event: the table's row decides, the actions run in their order.
void SupervisorCore::_handle(ProcessEvent event, const std::string* error, int exit_code)
{
    // The facts are taken before anything changes, so the row is chosen by the old values: a
    // resume still sees the process as held, although the flag is cleared just below.
    ProcessFacts facts = _facts();
    facts.clean_exit = event == ProcessEvent::CHILD_ENDED && exit_code == 0;
    const ProcessTransition& row = find_transition(event, facts);
    const auto does = [&row](Action action) { return (row.actions & action) != 0; };

    // Every pause holds the process until the next resume lets it go.
    if (event == ProcessEvent::PAUSE)
        _held = true;
    else if (event == ProcessEvent::RESUME)
        _held = false;
    if (row.wished) {
        std::lock_guard lock(_status_mutex);
        _wished_state = *row.wished;
    }
    // Set before the actions, as some of them clear it again: a start at rest puts START here and
    // `_start` resets it to NONE.
    if (row.pending)
        _pending_command = *row.pending;

    if (does(LOG_PAUSING))
        _log->info("Pausing process {}", _name);
    if (does(LOG_RESUMING))
        _log->info("Resuming process {}", _name);
    if (does(CANCEL_DEFERRED_START))
        _start_deferred = false;
    if (does(CANCEL_RESPAWN))
        _respawn_timer->stop();
    // Autostart, respawn and retry share one timer, and the row's state tells which of them is
    // waiting. The warning appears only if something was.
    if (does(CANCEL_AUTOSTART) && _respawn_timer->active()) {
        _respawn_timer->stop();
        _log->warn("Disabling initial spawn for process {}", _name);
    }
    if (does(CANCEL_RETRY) && _respawn_timer->active()) {
        _respawn_timer->stop();
        _log->warn("Failed process {} will not respawn", _name);
    }
    // Must come before the starts below; afterwards it would wipe the flags and the kill timer of
    // the new child.
    if (does(CHILD_GONE))
        _child_gone();
    if (does(TERMINATE))
        _terminate();
    if (does(KILL)) {
        _log->info("Killing process {}", _name);
        _host.kill_child();
    }
    // Follows TERMINATE, so pausing a running child goes from RUNNING to STOPPING and then to
    // MAINTENANCE, where it stays while the child ends.
    if (does(CHANGE_STATE))
        _change_state(row.to);
    if (does(COUNT_CLEAN_EXIT)) {
        _cells.clean_exits(++_clean_exits);
        _log_error("Unexpected clean exit");
    }
    if (does(RECORD_ERROR) && error)
        _log_error(*error);
    if (does(NOTE_FAILURE))
        _note_failure();
    if (does(START_CHILD)) {
        // Keeps to one live child: if one is still there, the start waits for its end.
        if (_host.has_child())
            _start_deferred = true;
        else
            _start();
    }
    if (does(DEFER_START))
        _start_deferred = true;
    if (does(RESPAWN))
        _respawn(event == ProcessEvent::START_FAILED);
    // Reads `_held` rather than the pending command, which CHILD_GONE has just cleared.
    if (does(RETRY) && _settings.respawn_seconds && !_held)
        _start_respawn_timer(_respawn_wait());
    _publish_crash_loop();
}

void SupervisorCore::_change_state(ProcessState new_state)
{
    ProcessState old_state;
    {
        std::lock_guard lock(_status_mutex);
        // Reaching the same state again is neither logged nor published.
        if (_state == new_state)
            return;
        old_state = _state;
        _state = new_state;
    }
    _log->info("Process {} changed state {} -> {}", _name, enum_name(old_state), enum_name(new_state));
    _cells.state(new_state);
}

ProcessWishedState SupervisorCore::_wished() const
{
    std::lock_guard lock(_status_mutex);
    return _wished_state;
}

void SupervisorCore::_start()
{
    _log->info("Starting process {}", _name);
    _change_state(ProcessState::STARTING);
    // A start asked for by hand overtakes a scheduled respawn, which would otherwise come due with
    // this child alive and queue another start.
    _respawn_timer->stop();
    _start_deferred = false;
    _terminating = false;
    // Whatever was asked of the child before is spent: this one has been asked nothing yet.
    _pending_command = ProcessPendingCommand::NONE;
    _host.start_child();
}

void SupervisorCore::_terminate()
{
    _log->info("Terminating process {}", _name);
    _change_state(ProcessState::STOPPING);
    _respawn_timer->stop();
    // Set before the child is signalled, so that its end is judged as asked for and not as a
    // crash.
    _terminating = true;
    // Every program of the process: a launcher's and a daemonising program's end with it.
    for (const std::string& line : _host.terminate_child())
        _log->info("{}", line);
    // If the child ends in time, `_child_gone` stops this timer; otherwise KILL_DUE sends the
    // kill.
    _kill_timer->start(std::chrono::milliseconds(_settings.kill_seconds * 1000));
}

void SupervisorCore::_child_gone()
{
    _kill_timer->stop();
    _terminating = false;
    // The request was for the child that has now ended; its end has been decided on.
    _pending_command = ProcessPendingCommand::NONE;
    // What the child started does not outlive it.
    _host.child_gone();
}

void SupervisorCore::_respawn(bool from_failed_start)
{
    // A deferred start was asked for explicitly, so it needs no respawn delay and skips the checks
    // further down.
    if (_start_deferred) {
        // Not from inside the report of a failed start: the child-process object still waits for
        // the child that did not start, and would take the new one for it.
        if (from_failed_start) {
            _start_deferred = false;
            // The zero delay brings the start back from the event loop as RESPAWN_DUE, once the
            // failure report has returned.
            _respawn_timer->start(std::chrono::milliseconds(0));
        } else {
            _start();
        }
        return;
    }
    const bool maintenance = _operating_mode && _operating_mode() == WatchdogOperatingMode::MAINTENANCE_MODE;
    // A restart gets past the wished-state check because its row set RUNNING; after a stop the
    // wish is STOPPED and nothing is scheduled.
    if (maintenance || _held || _wished() != ProcessWishedState::RUNNING || !_settings.respawn_seconds)
        return;
    const std::int64_t wait = _respawn_wait();
    _log->info("Respawning process {} in {}s", _name, wait);
    _start_respawn_timer(wait);
}

// Runs before the respawn and retry actions, so the wait they read already includes this failure.
void SupervisorCore::_note_failure()
{
    bool grew;
    std::int64_t wait;
    {
        std::lock_guard lock(_status_mutex);
        grew = _crash_loop.failed(_clock.now());
        wait = _crash_loop.wait();
    }
    if (grew)
        _log->warn("Process {} is failing repeatedly; next start in {}s", _name, wait);
}

void SupervisorCore::_log_error(const std::string& error)
{
    _log->error("Process {} reports an error: {}", _name, error);
    std::int64_t count;
    {
        std::lock_guard lock(_status_mutex);
        count = ++_total_errors_count;
        _errors.push_back(ProcessErrorEntry{_clock.utc_now(), error});
        // Drops the oldest entries beyond the limit; the total keeps counting them.
        if (_errors.size() > MAXIMUM_STORED_ERRORS)
            _errors.erase(_errors.begin(), _errors.end() - MAXIMUM_STORED_ERRORS);
    }
    _cells.errors(count);
}

void SupervisorCore::_start_respawn_timer(std::int64_t seconds)
{
    _respawn_timer->start(std::chrono::milliseconds(seconds * 1000));
}

std::int64_t SupervisorCore::_respawn_wait() const
{
    std::lock_guard lock(_status_mutex);
    return _crash_loop.wait();
}

// Runs after every event and again from its own timer, since the flag can change through the
// passing of time alone.
void SupervisorCore::_publish_crash_loop()
{
    const auto now = _clock.now();
    bool shown;
    std::optional<SupervisorClock::Clock::duration> change_due;
    {
        std::lock_guard lock(_status_mutex);
        shown = _crash_loop.shown(now);
        change_due = _crash_loop.shown_change_due(now);
    }
    _cells.crash_loop(shown);
    if (change_due) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*change_due);
        // The cast cuts off fractions of a millisecond, so the added 10 ms make the timer fire
        // after the change, not just before it. The floor of 50 keeps it from spinning: a change
        // due in 0.4 ms is checked after 60 ms, one due in 1200 ms after 1210.
        _crash_loop_timer->start(std::max(wait, std::chrono::milliseconds(50)) + std::chrono::milliseconds(10));
    } else {
        _crash_loop_timer->stop();
    }
}
