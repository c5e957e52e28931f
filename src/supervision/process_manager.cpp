#include "supervision/process_manager.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QMetaEnum>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "log/write_batch.h"
#include "models/errors.h"
#include "models/text_form.h"
#include "platform/process_membership.h"
#include "supervision/argument_splitter.h"
#include "supervision/process_config_text.h"
#include "supervision/process_metrics.h"
#include "supervision/session_bus.h"

namespace {

constexpr std::int64_t MAXIMUM_DELAY_SECONDS = std::numeric_limits<int>::max() / 1000;

std::int64_t checked_delay(const std::string& name, const char* key, const std::optional<std::int64_t>& value)
{
    // A null delay means "at once": the timers need a number.
    const std::int64_t seconds = value.value_or(0);
    if (seconds < 0)
        throw RuntimeError("Process " + name + ": " + key + " must not be negative (" + std::to_string(seconds) + ")");
    // Qt's timers count milliseconds in an int: a longer delay would silently be cut.
    if (seconds > MAXIMUM_DELAY_SECONDS)
        throw RuntimeError("Process " + name + ": " + key + " must be at most " + std::to_string(MAXIMUM_DELAY_SECONDS) +
                           " seconds (" + std::to_string(seconds) + ")");
    return seconds;
}

std::optional<std::int64_t> checked_respawn_delay(const std::string& name, const std::optional<std::int64_t>& value)
{
    if (value)
        checked_delay(name, "respawn_delay", value);
    return value;
}

// A name that QProcess would look up on the search path: one relative component, "./" allowed.
std::optional<QString> bare_program_name(const QString& program)
{
    QString name = program;
    if (name.startsWith(QLatin1String("./")))
        name = name.mid(2);
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    return name;
}

#ifndef Q_OS_WIN
std::optional<std::string> signal_name(int signal)
{
#if defined(__GLIBC__)
    if (const char* abbreviation = sigabbrev_np(signal))
        return std::string("SIG") + abbreviation;
#else
    (void)signal;
#endif
    return std::nullopt;
}
#endif

double unix_seconds(UtcTimestamp time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The watchdog's environment as every child inherits it, before a process's own variables: one
// copy of its strings for all the processes, built again only when the environment changed.
struct InheritedEnvironment {
    QProcessEnvironment source;
    bool session_bus_dropped = false;
    QProcessEnvironment kept;
    std::vector<std::pair<QString, QString>> excluded; // in the order of the names
};

InheritedEnvironment inherited_environment()
{
    static std::mutex mutex;
    static std::optional<InheritedEnvironment> last;
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    // Set for the watchdog alone (no session bus was named): not the children's.
    const bool drop_session_bus = session_bus::autolaunch_disabled();
    std::lock_guard lock(mutex);
    if (last && last->session_bus_dropped == drop_session_bus && last->source == own)
        return *last;

    std::vector<QRegularExpression> patterns;
    for (const char* pattern : ProcessManager::ENV_EXCLUDE)
        patterns.emplace_back(QStringLiteral("\\A(?:%1)").arg(QLatin1String(pattern)));
    InheritedEnvironment built;
    built.source = own;
    built.session_bus_dropped = drop_session_bus;
    for (const QString& key : own.keys()) {
        if (drop_session_bus && key == QLatin1String(session_bus::ADDRESS_VARIABLE))
            continue;
        bool exclude = false;
        for (const auto& expression : patterns)
            exclude = exclude || expression.match(key).hasMatch();
        if (exclude)
            built.excluded.emplace_back(key, own.value(key));
        else
            built.kept.insert(key, own.value(key));
    }
    last = built;
    return built;
}

} // namespace

ProcessManager::ProcessManager(const QString& name, QObject* parent, ProcessConfig config,
                               OperatingModeSource operating_mode)
    : QObject(parent),
      _name(name),
      _name_text(name.toStdString()),
      _config(std::move(config)),
      _operating_mode(std::move(operating_mode)),
      _log(logging::get_logger("process")),
      _proc(new QProcess(this)),
      _buffers{OutputChannel(_name_text, "stdout", logging::get_child_output_logger()),
               OutputChannel(_name_text, "stderr", logging::get_child_output_logger())},
      _wished_state(_config.autostart ? ProcessWishedState::RUNNING : ProcessWishedState::STOPPED),
      _respawn_delay(checked_respawn_delay(_name_text, _config.respawn_delay)),
      _respawn_timer(new ExactTimer(this)),
      _kill_timer(new ExactTimer(this))
{
    _crash_loop_timer = new QTimer(this);
    _crash_loop_timer->setSingleShot(true);
    connect(_crash_loop_timer, &QTimer::timeout, this, &ProcessManager::_publish_crash_loop);
    _crash_loop.set_policy(crash_loop_policy(_config.crash_loop));
    _kill_delay_ms = checked_delay(_name_text, "kill_delay", _config.kill_delay) * 1000;
    const std::int64_t autostart_delay = checked_delay(_name_text, "autostart_delay", _config.autostart_delay);

    _configure_program();
    _configure_environment();
    // Nothing is ever written to a child: its standard input reads as empty.
    _proc->setStandardInputFile(QProcess::nullDevice());
    _proc->setProcessChannelMode(QProcess::SeparateChannels);
    // Each process a number of its own, for the name of what holds its programs together.
    static std::size_t processes_made = 0;
    _members = platform::make_process_membership(_name_text, ++processes_made, *_proc);
    if (const std::string weakness = _members->weakness(); !weakness.empty())
        _log->warn("Process {}: {}", _name_text, weakness);

    connect(_proc, &QProcess::stateChanged, this, &ProcessManager::_on_qprocess_state_changed);
    connect(_proc, &QProcess::finished, this, &ProcessManager::_on_finished);
    connect(_proc, &QProcess::errorOccurred, this, &ProcessManager::_on_error);
    connect(_proc, &QProcess::readyReadStandardError, this, &ProcessManager::_on_stderr_ready);
    connect(_proc, &QProcess::readyReadStandardOutput, this, &ProcessManager::_on_stdout_ready);

    // Exact: a coarse timer may be off by 5 % of the delay, a precise one by up to a millisecond.
    connect(_respawn_timer, &ExactTimer::timeout, this, [this] { _handle(ProcessEvent::RESPAWN_DUE); });
    connect(_kill_timer, &ExactTimer::timeout, this, [this] { _handle(ProcessEvent::KILL_DUE); });

    _log->info("Process {} set up with config: {}", _name_text, process_config_text(_config));

    const metrics::Labels labels{{"name", _name_text}};
    _error_counter = &process_metrics().errors.Add(labels);
    _clean_exit_counter = &process_metrics().clean_exits.Add(labels);
    _start_counter = &process_metrics().starts.Add(labels);
    _start_time_gauge = &process_metrics().start_time.Add(labels);
    _crash_loop_gauge = &process_metrics().crash_loop.Add(labels);

    if (_config.autostart) {
        _log->info("Process {} scheduled to start in {} seconds", _name_text, autostart_delay);
        _respawn_timer->start(std::chrono::milliseconds(autostart_delay * 1000));
    } else {
        _log->info("Process {} will not start automatically", _name_text);
    }
}

ProcessManager::~ProcessManager()
{
    _respawn_timer->stop();
    _kill_timer->stop();
    if (_proc->state() == QProcess::NotRunning)
        return;
    disconnect(_proc, nullptr, this, nullptr);
    _finally_kill();
    _proc->waitForFinished(5000);
    _members->child_gone();
}

void ProcessManager::_configure_program()
{
    QString program = QString::fromStdString(_config.program);
    const QString working_directory = QString::fromStdString(_config.working_directory.value_or(std::string()));
    if (!working_directory.isEmpty()) {
        _proc->setWorkingDirectory(working_directory);
        // Taken from the working directory, never from the search path.
        if (const auto bare = bare_program_name(program))
            program = working_directory + QLatin1Char('/') + *bare;
    }

    if (_config.arguments && !_config.arguments->empty()) {
        std::vector<std::string> words;
        try {
            words = split_arguments(*_config.arguments);
        } catch (const Error& error) {
            throw RuntimeError("Process " + _name_text + ": cannot split arguments " + quoted_text(*_config.arguments) +
                               ": " + error.what());
        }
        QStringList arguments;
        for (const auto& word : words)
            arguments.append(QString::fromStdString(word));
        _proc->setArguments(arguments);
    }
    _proc->setProgram(program);
}

void ProcessManager::_configure_environment()
{
    const InheritedEnvironment inherited = inherited_environment();
    for (const auto& [key, value] : inherited.excluded)
        _log->debug("Excluding ENV {}={}", key.toStdString(), value.toStdString());
    // A copy shares the strings until the process's own variables are added.
    QProcessEnvironment environment = inherited.kept;
    if (_config.env)
        for (const auto& [key, value] : *_config.env)
            environment.insert(QString::fromStdString(key), QString::fromStdString(value));

    if (_log->should_log(spdlog::level::debug)) {
        _log->debug("Process {} environment variables:", _name_text);
        for (const QString& key : environment.keys())
            _log->debug("  key={:<15} value={}", key.toStdString(), environment.value(key).toStdString());
    }
    _proc->setProcessEnvironment(environment);
}

ProcessState ProcessManager::state() const
{
    std::lock_guard lock(_status_mutex);
    return _state;
}

ProcessStatus ProcessManager::status() const
{
    ProcessStatus status;
    status.name = _name_text;
    status.meta = _config.meta;
    std::lock_guard lock(_status_mutex);
    status.current_state = _state;
    status.errors_count = _total_errors_count;
    status.last_errors = _errors;
    status.wished_state = _wished_state;
    return status;
}

ProcessRuntime ProcessManager::runtime() const
{
    ProcessRuntime runtime;
    runtime.name = _name_text;
    const auto now = CrashLoopGuard::Clock::now();
    std::lock_guard lock(_status_mutex);
    runtime.pid = _runtime.pid;
    runtime.last_start = _runtime.last_start;
    runtime.last_end = _runtime.last_end;
    if (_runtime.up_since)
        runtime.uptime_seconds = std::chrono::duration<double>(now - *_runtime.up_since).count();
    runtime.starts = _runtime.starts;
    runtime.last_exit = _runtime.last_exit;
    const auto window = _crash_loop.policy().shown_window;
    for (const auto time : _runtime.failures)
        runtime.recent_failures += now - time <= window;
    runtime.crash_loop = _crash_loop_shown_locked(now);
    return runtime;
}

// Operations: each is one event of the transition table.

void ProcessManager::start()
{
    _handle(ProcessEvent::START);
}

void ProcessManager::restart()
{
    _handle(ProcessEvent::RESTART);
}

void ProcessManager::stop()
{
    _handle(ProcessEvent::STOP);
}

void ProcessManager::pause()
{
    _handle(ProcessEvent::PAUSE);
}

void ProcessManager::resume()
{
    _handle(ProcessEvent::RESUME);
}

qint64 ProcessManager::child_pid() const
{
    return has_child() ? _child_pid : 0;
}

std::vector<qint64> ProcessManager::member_pids() const
{
    std::vector<qint64> pids;
    for (const std::int64_t pid : _members->members())
        pids.push_back(pid);
    return pids;
}

CrashLoopState ProcessManager::crash_loop() const
{
    std::lock_guard lock(_status_mutex);
    return _crash_loop_locked();
}

CrashLoopState ProcessManager::_crash_loop_locked() const
{
    CrashLoopState state = _crash_loop.state(_respawn_delay.value_or(0));
    // A child that has run long enough ends the back-off, even before its end is counted.
    if (state.active && _state == ProcessState::RUNNING && _run_clock.isValid() &&
        std::chrono::milliseconds(_run_clock.elapsed()) >= _crash_loop.policy().good_run)
        state = CrashLoopState{false, _respawn_delay.value_or(0)};
    return state;
}

bool ProcessManager::_crash_loop_shown_locked(CrashLoopGuard::Clock::time_point now) const
{
    const CrashLoopPolicy& policy = _crash_loop.policy();
    // As for the guard: a child that has run long enough ends the loop.
    if (_runtime.up_since && now - *_runtime.up_since >= policy.good_run)
        return false;
    if (_crash_loop_locked().active)
        return true;
    const auto count = static_cast<std::size_t>(std::max(policy.shown_failures, 1));
    return _runtime.failures.size() >= count &&
           now - _runtime.failures[_runtime.failures.size() - count] <= policy.shown_window;
}

void ProcessManager::_publish_crash_loop()
{
    const auto now = CrashLoopGuard::Clock::now();
    bool shown;
    std::optional<CrashLoopGuard::Clock::duration> change_due;
    {
        std::lock_guard lock(_status_mutex);
        shown = _crash_loop_shown_locked(now);
        if (shown) {
            // The flag may go by time alone: when a failure leaves the window, or a run is long enough.
            const CrashLoopPolicy& policy = _crash_loop.policy();
            const auto count = static_cast<std::size_t>(std::max(policy.shown_failures, 1));
            if (_runtime.failures.size() >= count)
                change_due = _runtime.failures[_runtime.failures.size() - count] + policy.shown_window - now;
            if (_runtime.up_since) {
                const auto good_run = *_runtime.up_since + policy.good_run - now;
                change_due = change_due ? std::min(*change_due, good_run) : good_run;
            }
            // The guard's own back-off ends only with a good run or a new failure.
            if (change_due && *change_due <= CrashLoopGuard::Clock::duration::zero())
                change_due.reset();
        }
    }
    _crash_loop_gauge->Set(shown ? 1 : 0);
    if (change_due) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*change_due);
        _crash_loop_timer->start(std::max(wait, std::chrono::milliseconds(50)) + std::chrono::milliseconds(10));
    } else {
        _crash_loop_timer->stop();
    }
}

void ProcessManager::set_crash_loop_policy(const CrashLoopPolicy& policy)
{
    std::lock_guard lock(_status_mutex);
    _crash_loop.set_policy(policy);
}

ProcessFacts ProcessManager::_facts() const
{
    ProcessFacts facts;
    {
        std::lock_guard lock(_status_mutex);
        facts.state = _state;
        facts.wished = _wished_state;
    }
    facts.pending = _pending_command;
    facts.child = has_child();
    facts.terminating = _terminating;
    facts.start_deferred = _start_deferred;
    facts.held = _held;
    return facts;
}

// The one place that acts on an event: the table's row decides, the actions run in their order.
void ProcessManager::_handle(ProcessEvent event, std::optional<QProcess::ProcessError> error, int exit_code)
{
    ProcessFacts facts = _facts();
    facts.clean_exit = event == ProcessEvent::CHILD_ENDED && exit_code == 0;
    const ProcessTransition& row = find_transition(event, facts);
    const auto does = [&row](Action action) { return (row.actions & action) != 0; };

    // Every pause holds the process until the next resume lets it go.
    if (event == ProcessEvent::PAUSE)
        _held = true;
    else if (event == ProcessEvent::RESUME)
        _held = false;
    if (row.wished)
        _set_wished_state(*row.wished);
    if (row.pending)
        _pending_command = *row.pending;

    if (does(LOG_PAUSING))
        _log->info("Pausing process {}", _name_text);
    if (does(LOG_RESUMING))
        _log->info("Resuming process {}", _name_text);
    if (does(CANCEL_DEFERRED_START))
        _start_deferred = false;
    if (does(CANCEL_RESPAWN))
        _respawn_timer->stop();
    if (does(CANCEL_AUTOSTART) && _respawn_timer->isActive()) {
        _respawn_timer->stop();
        _log->warn("Disabling initial spawn for process {}", _name_text);
    }
    if (does(CANCEL_RETRY) && _respawn_timer->isActive()) {
        _respawn_timer->stop();
        _log->warn("Failed process {} will not respawn", _name_text);
    }
    if (does(CHILD_GONE))
        _child_gone();
    if (does(TERMINATE))
        _stop();
    if (does(KILL))
        _finally_kill();
    if (does(CHANGE_STATE))
        _change_state(row.to);
    if (does(COUNT_CLEAN_EXIT)) {
        _clean_exit_counter->Increment();
        _log_error("Unexpected clean exit");
    }
    if (does(RECORD_ERROR) && error)
        _record_qprocess_error(*error);
    if (does(NOTE_FAILURE))
        _note_failure_time();
    if (does(NOTE_FAILURE) && _respawn_delay) {
        bool grew;
        std::int64_t wait;
        {
            std::lock_guard lock(_status_mutex);
            grew = _crash_loop.failed(CrashLoopGuard::Clock::now(), *_respawn_delay);
            wait = _crash_loop.wait(*_respawn_delay);
        }
        if (grew)
            _log->warn("Process {} is failing repeatedly; next start in {}s", _name_text, wait);
    }
    if (does(START_CHILD)) {
        if (has_child())
            _start_deferred = true;
        else
            _start();
    }
    if (does(DEFER_START))
        _start_deferred = true;
    if (does(RESPAWN)) {
        // Not from inside the report of a failed start: the child-process object still waits for
        // the child that did not start, and would take the new one for it.
        if (event == ProcessEvent::START_FAILED && _start_deferred) {
            _start_deferred = false;
            _respawn_timer->start(std::chrono::milliseconds(0));
        } else {
            _respawn();
        }
    }
    if (does(RETRY) && _respawn_delay && !_held)
        _start_respawn_timer(_respawn_wait());
    _publish_crash_loop();
}

// Internal steps.

void ProcessManager::_change_state(ProcessState new_state)
{
    ProcessState old_state;
    {
        std::lock_guard lock(_status_mutex);
        if (_state == new_state)
            return;
        old_state = _state;
        _state = new_state;
    }
    _log->info("Process {} changed state {} -> {}", _name_text, enum_name(old_state), enum_name(new_state));
    process_metrics().states.set({{"name", _name_text}}, new_state);
}

void ProcessManager::_set_wished_state(ProcessWishedState wished)
{
    std::lock_guard lock(_status_mutex);
    _wished_state = wished;
}

ProcessWishedState ProcessManager::_get_wished_state() const
{
    std::lock_guard lock(_status_mutex);
    return _wished_state;
}

void ProcessManager::_start()
{
    _log->info("Starting process {}", _name_text);
    _change_state(ProcessState::STARTING);
    _respawn_timer->stop();
    _start_deferred = false;
    _terminating = false;
    // Whatever was asked of the child before is spent: this one has been asked nothing yet.
    _pending_command = ProcessPendingCommand::NONE;
    _reset_output_buffers();
    _members->before_start();
    _proc->start();
    _child_pid = _proc->processId();
    _run_clock.start();
    _members->started(_child_pid);
}

void ProcessManager::_stop()
{
    _log->info("Terminating process {}", _name_text);
    _change_state(ProcessState::STOPPING);
    _respawn_timer->stop();
    _terminating = true;
    // Every program of the process: a launcher's and a daemonising program's end with it.
    for (const std::string& line : _members->terminate())
        _log->info("{}", line);
    _kill_timer->start(std::chrono::milliseconds(_kill_delay_ms));
}

void ProcessManager::_finally_kill()
{
    _log->info("Killing process {}", _name_text);
    _members->kill();
}

void ProcessManager::_child_gone()
{
    _kill_timer->stop();
    _terminating = false;
    // The request was for the child that has now ended; its end has been decided on.
    _pending_command = ProcessPendingCommand::NONE;
    // What the child started does not outlive it.
    _members->child_gone();
    if (_run_clock.isValid()) {
        std::lock_guard lock(_status_mutex);
        _crash_loop.child_ran(std::chrono::milliseconds(_run_clock.elapsed()));
    }
    _run_clock.invalidate();
}

void ProcessManager::_respawn()
{
    if (_start_deferred) {
        _start();
        return;
    }
    const bool maintenance = _operating_mode && _operating_mode() == WatchdogOperatingMode::MAINTENANCE_MODE;
    if (maintenance || _held ||
        _get_wished_state() != ProcessWishedState::RUNNING || !_respawn_delay)
        return;
    const std::int64_t wait = _respawn_wait();
    _log->info("Respawning process {} in {}s", _name_text, wait);
    _start_respawn_timer(wait);
}

std::int64_t ProcessManager::_respawn_wait()
{
    std::lock_guard lock(_status_mutex);
    return _crash_loop.wait(_respawn_delay.value_or(0));
}

void ProcessManager::_note_failure_time()
{
    const auto now = CrashLoopGuard::Clock::now();
    std::lock_guard lock(_status_mutex);
    _runtime.failures.push_back(now);
    const auto window = _crash_loop.policy().shown_window;
    const auto keep = static_cast<std::size_t>(std::max(_crash_loop.policy().shown_failures, 1));
    while (!_runtime.failures.empty() &&
           (_runtime.failures.size() > keep || now - _runtime.failures.front() > window))
        _runtime.failures.pop_front();
}

void ProcessManager::_child_came_up()
{
    const UtcTimestamp now = utc_now();
    {
        std::lock_guard lock(_status_mutex);
        _runtime.pid = _proc->processId();
        _runtime.last_start = now;
        _runtime.up_since = CrashLoopGuard::Clock::now();
        ++_runtime.starts;
    }
    _start_counter->Increment();
    _start_time_gauge->Set(unix_seconds(now));
}

void ProcessManager::_child_ended(int exit_code, QProcess::ExitStatus exit_status)
{
    ProcessExit end;
#ifdef Q_OS_WIN
    // No signals: a crash is told by its exit code (the exception's status).
    (void)exit_status;
    end.exit_code = exit_code;
#else
    // A child ended by a signal reports the signal's number as its exit code.
    if (exit_status == QProcess::CrashExit) {
        end.signal = exit_code;
        end.signal_name = signal_name(exit_code);
    } else {
        end.exit_code = exit_code;
    }
#endif
    {
        std::lock_guard lock(_status_mutex);
        // The failures before a good run are over.
        if (_runtime.up_since && CrashLoopGuard::Clock::now() - *_runtime.up_since >= _crash_loop.policy().good_run)
            _runtime.failures.clear();
        _runtime.pid.reset();
        _runtime.up_since.reset();
        _runtime.last_end = utc_now();
        _runtime.last_exit = end;
    }
    // No sample before the first end: a 0 would read as a clean exit.
    if (!_exit_code_gauge) {
        const metrics::Labels labels{{"name", _name_text}};
        _exit_code_gauge = &process_metrics().last_exit_code.Add(labels);
        _exit_signal_gauge = &process_metrics().last_exit_signal.Add(labels);
    }
    _exit_code_gauge->Set(end.signal ? 128 + *end.signal : *end.exit_code);
    _exit_signal_gauge->Set(end.signal.value_or(0));
}

void ProcessManager::_log_error(const std::string& error)
{
    _error_counter->Increment();
    _log->error("Process {} reports an error: {}", _name_text, error);
    std::lock_guard lock(_status_mutex);
    ++_total_errors_count;
    _errors.push_back(ProcessErrorEntry{utc_now(), error});
    if (_errors.size() > MAXIMUM_STORED_ERRORS)
        _errors.erase(_errors.begin(), _errors.end() - MAXIMUM_STORED_ERRORS);
}

void ProcessManager::_record_qprocess_error(QProcess::ProcessError error)
{
    const char* kind = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
    _log_error(std::string("QProcess.") + (kind ? kind : "UnknownError") + ": " + _proc->errorString().toStdString());
}

void ProcessManager::_start_respawn_timer(std::int64_t seconds)
{
    _respawn_timer->start(std::chrono::milliseconds(seconds * 1000));
}

// Notifications of the child-process object.

void ProcessManager::_on_qprocess_state_changed(QProcess::ProcessState state)
{
    if (state == QProcess::Running) {
        _child_came_up();
        _handle(ProcessEvent::CHILD_RUNNING);
    }
}

void ProcessManager::_on_finished(int exit_code, QProcess::ExitStatus exit_status)
{
    _drain_channel(STDERR);
    _drain_channel(STDOUT);
    _flush_channel_buffer(STDERR);
    _flush_channel_buffer(STDOUT);
    _log->info("Process {} exited with code {}", _name_text, exit_code);
    _child_ended(exit_code, exit_status);
    _handle(ProcessEvent::CHILD_ENDED, std::nullopt, exit_code);
    Q_EMIT finished(exit_code, exit_status);
}

void ProcessManager::_on_error(QProcess::ProcessError error)
{
    switch (error) {
    case QProcess::FailedToStart:
        _handle(ProcessEvent::START_FAILED, error);
        Q_EMIT start_failed();
        return;
    case QProcess::Crashed:
        _handle(ProcessEvent::CHILD_CRASHED, error);
        return;
    default:
        _handle(ProcessEvent::OTHER_ERROR, error);
        return;
    }
}

// Output capture.

void ProcessManager::_drain_channel(Channel channel)
{
    const QByteArray bytes = channel == STDERR ? _proc->readAllStandardError() : _proc->readAllStandardOutput();
    // The lines of one read reach the log target in one write.
    const logging::WriteBatch batch;
    if (!bytes.isEmpty())
        _buffers[channel].log_data(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void ProcessManager::_flush_channel_buffer(Channel channel)
{
    _buffers[channel].flush();
}

void ProcessManager::_reset_output_buffers()
{
    for (auto& buffer : _buffers)
        buffer.reset();
}
