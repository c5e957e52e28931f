#include "supervision/process_manager.h"

#include <chrono>
#include <limits>
#include <utility>

#include <QMetaEnum>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <prometheus/counter.h>
#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "log/write_batch.h"
#include "models/errors.h"
#include "models/text_form.h"
#include "platform/child_stop.h"
#include "supervision/argument_splitter.h"
#include "supervision/process_config_text.h"
#include "supervision/process_metrics.h"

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
      _respawn_timer(new QTimer(this)),
      _kill_timer(new QTimer(this))
{
    _kill_delay_ms = checked_delay(_name_text, "kill_delay", _config.kill_delay) * 1000;
    const std::int64_t autostart_delay = checked_delay(_name_text, "autostart_delay", _config.autostart_delay);

    _configure_program();
    _configure_environment();
    // Nothing is ever written to a child: its standard input reads as empty.
    _proc->setStandardInputFile(QProcess::nullDevice());
    _proc->setProcessChannelMode(QProcess::SeparateChannels);

    connect(_proc, &QProcess::stateChanged, this, &ProcessManager::_on_qprocess_state_changed);
    connect(_proc, &QProcess::finished, this, &ProcessManager::_on_finished);
    connect(_proc, &QProcess::errorOccurred, this, &ProcessManager::_on_error);
    connect(_proc, &QProcess::readyReadStandardError, this, &ProcessManager::_on_stderr_ready);
    connect(_proc, &QProcess::readyReadStandardOutput, this, &ProcessManager::_on_stdout_ready);

    // Precise: a coarse timer may be off by 5 % of the delay.
    for (QTimer* timer : {_respawn_timer, _kill_timer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(_respawn_timer, &QTimer::timeout, this, &ProcessManager::_start);
    connect(_kill_timer, &QTimer::timeout, this, &ProcessManager::_finally_kill);

    _log->info("Process {} set up with config: {}", _name_text, process_config_text(_config));

    const prometheus::Labels labels{{"name", _name_text}};
    _error_counter = &process_metrics().errors.Add(labels);
    _clean_exit_counter = &process_metrics().clean_exits.Add(labels);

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
    _log->info("Killing process {}", _name_text);
    _proc->kill();
    _proc->waitForFinished(5000);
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
    std::vector<QRegularExpression> excluded;
    for (const char* pattern : ENV_EXCLUDE)
        excluded.emplace_back(QStringLiteral("\\A(?:%1)").arg(QLatin1String(pattern)));

    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    for (const QString& key : own.keys()) {
        bool exclude = false;
        for (const auto& expression : excluded)
            exclude = exclude || expression.match(key).hasMatch();
        if (exclude)
            _log->debug("Excluding ENV {}={}", key.toStdString(), own.value(key).toStdString());
        else
            environment.insert(key, own.value(key));
    }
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

// Operations, as the state tables list them.

void ProcessManager::start()
{
    _set_wished_state(ProcessWishedState::RUNNING);
    switch (state()) {
    case ProcessState::RUNNING:
    case ProcessState::STARTING:
    case ProcessState::MAINTENANCE:
        return;
    case ProcessState::INIT:
    case ProcessState::STOPPED:
    case ProcessState::STOPPING:
    case ProcessState::FAILED:
    case ProcessState::EXITED:
        _pending_command = ProcessPendingCommand::START;
        _start();
        return;
    }
}

void ProcessManager::restart()
{
    _set_wished_state(ProcessWishedState::RUNNING);
    switch (state()) {
    case ProcessState::RUNNING:
    case ProcessState::STARTING:
        // The respawn after the child's end starts it again.
        _pending_command = ProcessPendingCommand::STOP;
        _stop();
        return;
    case ProcessState::INIT:
    case ProcessState::STOPPED:
    case ProcessState::STOPPING:
    case ProcessState::FAILED:
    case ProcessState::EXITED:
    case ProcessState::MAINTENANCE:
        _start();
        return;
    }
}

void ProcessManager::stop()
{
    _set_wished_state(ProcessWishedState::STOPPED);
    switch (state()) {
    case ProcessState::RUNNING:
    case ProcessState::STARTING:
        _pending_command = ProcessPendingCommand::STOP;
        _stop();
        return;
    case ProcessState::FAILED:
        _pending_command = ProcessPendingCommand::STOP;
        if (_respawn_timer->isActive()) {
            _respawn_timer->stop();
            _log->warn("Failed process {} will not respawn", _name_text);
        }
        return;
    case ProcessState::INIT:
        _pending_command = ProcessPendingCommand::STOP;
        if (_respawn_timer->isActive()) {
            _respawn_timer->stop();
            _log->warn("Disabling initial spawn for process {}", _name_text);
        }
        return;
    case ProcessState::STOPPED:
    case ProcessState::STOPPING:
    case ProcessState::EXITED:
    case ProcessState::MAINTENANCE:
        // A respawn already pending still starts the child once.
        return;
    }
}

void ProcessManager::pause()
{
    _pending_command = ProcessPendingCommand::PAUSE;
    _resume_when_ended = false;
    _log->info("Pausing process {}", _name_text);
    switch (state()) {
    case ProcessState::RUNNING:
    case ProcessState::STARTING:
        // MAINTENANCE at once, without waiting for the child's end.
        _stop();
        break;
    case ProcessState::INIT:
        _respawn_timer->stop();
        break;
    case ProcessState::STOPPED:
    case ProcessState::STOPPING:
    case ProcessState::FAILED:
    case ProcessState::EXITED:
    case ProcessState::MAINTENANCE:
        // A respawn already pending is left in place.
        break;
    }
    _change_state(ProcessState::MAINTENANCE);
}

void ProcessManager::resume()
{
    // Only a process taken down for maintenance comes back: a repeated request for normal
    // operation must not disturb a child that runs.
    if (state() != ProcessState::MAINTENANCE)
        return;
    if (_get_wished_state() == ProcessWishedState::RUNNING)
        _log->info("Resuming process {}", _name_text);
    if (_proc->state() != QProcess::NotRunning) {
        // The paused child has not ended yet: a new one can start only after it.
        _resume_when_ended = true;
        return;
    }
    _resume();
}

void ProcessManager::_resume()
{
    if (_get_wished_state() == ProcessWishedState::RUNNING) {
        _pending_command = ProcessPendingCommand::RESUME;
        _start();
    } else {
        _change_state(ProcessState::STOPPED);
    }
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
    _reset_output_buffers();
    // While the previous child still runs QProcess ignores this (with a warning of its own).
    _proc->start();
}

void ProcessManager::_stop()
{
    _log->info("Terminating process {}", _name_text);
    _change_state(ProcessState::STOPPING);
    _respawn_timer->stop();
    for (const std::string& line : platform::terminate_child(*_proc))
        _log->info("{}", line);
    _kill_timer->start(std::chrono::milliseconds(_kill_delay_ms));
}

void ProcessManager::_finally_kill()
{
    if (state() != ProcessState::STOPPING)
        return;
    _log->info("Killing process {}", _name_text);
    _proc->kill();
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

void ProcessManager::_start_respawn_timer()
{
    _respawn_timer->start(std::chrono::milliseconds(*_respawn_delay * 1000));
}

// Notifications of the child-process object.

void ProcessManager::_on_qprocess_state_changed(QProcess::ProcessState state)
{
    if (state == QProcess::Running)
        _change_state(ProcessState::RUNNING);
}

void ProcessManager::_on_finished(int exit_code, QProcess::ExitStatus exit_status)
{
    _drain_channel(STDERR);
    _drain_channel(STDOUT);
    _flush_channel_buffer(STDERR);
    _flush_channel_buffer(STDOUT);
    _log->info("Process {} exited with code {}", _name_text, exit_code);

    switch (_pending_command) {
    case ProcessPendingCommand::PAUSE:
        _change_state(ProcessState::MAINTENANCE);
        break;
    case ProcessPendingCommand::STOP:
        _change_state(ProcessState::STOPPED);
        break;
    case ProcessPendingCommand::NONE:
    case ProcessPendingCommand::START:
    case ProcessPendingCommand::RESUME:
        if (exit_code != 0) {
            _change_state(ProcessState::FAILED);
        } else {
            _change_state(ProcessState::EXITED);
            _clean_exit_counter->Increment();
            _log_error("Unexpected clean exit");
        }
        break;
    }
    _kill_timer->stop();

    if (_resume_when_ended) {
        _resume_when_ended = false;
        _resume();
        Q_EMIT finished(exit_code, exit_status);
        return;
    }

    const bool maintenance =
        _operating_mode && _operating_mode() == WatchdogOperatingMode::MAINTENANCE_MODE;
    if (!maintenance && _get_wished_state() == ProcessWishedState::RUNNING && _respawn_delay) {
        _log->info("Respawning process {} in {}s", _name_text, *_respawn_delay);
        _start_respawn_timer();
    }
    Q_EMIT finished(exit_code, exit_status);
}

void ProcessManager::_on_error(QProcess::ProcessError error)
{
    if (error == QProcess::Crashed &&
        (_pending_command == ProcessPendingCommand::PAUSE || _pending_command == ProcessPendingCommand::STOP))
        return;
    const bool start_failed = error == QProcess::FailedToStart;
    if (start_failed) {
        // Tried again after every delay, whatever the mode and the wished state.
        _change_state(ProcessState::FAILED);
        if (_respawn_delay)
            _start_respawn_timer();
    }
    const char* kind = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
    _log_error(std::string("QProcess.") + (kind ? kind : "UnknownError") + ": " + _proc->errorString().toStdString());
    if (start_failed)
        Q_EMIT this->start_failed();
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
