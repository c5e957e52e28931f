/*
 * Ties one QProcess to a SupervisorCore. The constructor turns the configuration into checked
 * delays, program, arguments and environment, then lets the core begin. From there control runs in
 * a circle: the core calls the ChildHost methods, these act on _proc and _members, and the signals
 * of QProcess come back through the slots as reports to the core. Output takes a path of its own,
 * through _drain_channel into the OutputChannel of its stream. The set-up is done once, so each
 * restart runs the same program with the same environment.
 */
#include "supervision/process_manager.h"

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

#include "config/secret_masking.h"
#include "log/logging.h"
#include "log/write_batch.h"
#include "models/errors.h"
#include "models/text_form.h"
#include "platform/child_exit.h"
#include "platform/process_membership.h"
#include "supervision/argument_splitter.h"
#include "supervision/process_config_text.h"
#include "supervision/session_bus.h"

namespace {

// 2147483647 / 1000 gives 2147483 seconds, nearly 25 days; the division rounds down, so the value
// times 1000 still fits an int.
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
    // Called only for its exceptions: unlike the other delays, a null respawn delay stays null and
    // is not turned into 0, so the core can tell the two apart.
    if (value)
        checked_delay(name, "respawn_delay", value);
    return value;
}

// A name that QProcess would look up on the search path: one relative component, "./" allowed.
std::optional<QString> bare_program_name(const QString& program)
{
    // "tool" and "./tool" both give "tool"; "bin/tool", "/usr/bin/tool" and "./" give nothing, and
    // the caller then leaves the program as configured.
    QString name = program;
    if (name.startsWith(QLatin1String("./")))
        name = name.mid(2);
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    return name;
}

// The watchdog's environment as every child inherits it, before a process's own variables: one
// copy of its strings for all the processes, built again only when the environment changed.
struct InheritedEnvironment {
    // Together with session_bus_dropped this is what the cached result was built from; if either
    // differs, `kept` and `excluded` are stale.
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
    // Held while building too, so two callers never write `last` at once. The result is returned
    // by value, so a later rebuild does not touch what a caller holds.
    std::lock_guard lock(mutex);
    if (last && last->session_bus_dropped == drop_session_bus && last->source == own)
        return *last;

    std::vector<QRegularExpression> patterns;
    // Anchored at the start only: QT_PLUGIN_PATH also excludes a variable named
    // QT_PLUGIN_PATH_EXTRA. The group keeps a pattern with alternatives wholly behind the anchor.
    for (const char* pattern : ProcessManager::ENV_EXCLUDE)
        patterns.emplace_back(QStringLiteral("\\A(?:%1)").arg(QLatin1String(pattern)));
    InheritedEnvironment built;
    built.source = own;
    built.session_bus_dropped = drop_session_bus;
    for (const QString& key : own.keys()) {
        // Skipped before the patterns are tried, so it lands in neither list and is not logged as
        // excluded.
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
                               OperatingModeSource operating_mode, SupervisorClock* clock)
    : QObject(parent),
      _name(name),
      _name_text(name.toStdString()),
      _config(std::move(config)),
      _log(logging::get_logger("process")),
      _proc(new QProcess(this)),
      _buffers{OutputChannel(_name_text, "stdout", logging::get_child_output_logger()),
               OutputChannel(_name_text, "stderr", logging::get_child_output_logger())}
{
    // The delays are checked before the QProcess is configured or connected: a bad one throws out
    // of the constructor with no child started.
    SupervisorSettings settings;
    settings.name = _name_text;
    settings.autostart = _config.autostart;
    settings.respawn_seconds = checked_respawn_delay(_name_text, _config.respawn_delay);
    settings.kill_seconds = checked_delay(_name_text, "kill_delay", _config.kill_delay);
    settings.autostart_seconds = checked_delay(_name_text, "autostart_delay", _config.autostart_delay);
    settings.crash_loop = crash_loop_policy(_config.crash_loop);

    _configure_program();
    _configure_environment();
    // Nothing is ever written to a child: its standard input reads as empty.
    _proc->setStandardInputFile(QProcess::nullDevice());
    _proc->setProcessChannelMode(QProcess::SeparateChannels);
    // Each process a number of its own, for the name of what holds its programs together.
    static std::size_t processes_made = 0;
    // The counter is shared by all managers and has no lock, so they must be constructed on one
    // thread.
    _members = platform::make_process_membership(_name_text, ++processes_made, *_proc);
    if (const std::string weakness = _members->weakness(); !weakness.empty())
        _log->warn("Process {}: {}", _name_text, weakness);

    connect(_proc, &QProcess::stateChanged, this, &ProcessManager::_on_qprocess_state_changed);
    connect(_proc, &QProcess::finished, this, &ProcessManager::_on_finished);
    connect(_proc, &QProcess::errorOccurred, this, &ProcessManager::_on_error);
    connect(_proc, &QProcess::readyReadStandardError, this, [this] { _drain_channel(STDERR); });
    connect(_proc, &QProcess::readyReadStandardOutput, this, [this] { _drain_channel(STDOUT); });

    _log->info("Process {} set up with config: {}", _name_text, process_config_text(_config));
    _core = std::make_unique<SupervisorCore>(std::move(settings), static_cast<ChildHost&>(*this), clock ? *clock : system_supervisor_clock(),
                                             std::move(operating_mode));
    // Apart from the construction of the core, because a child started here can report back from
    // within QProcess::start, and the slots use _core, which must be set by then.
    _core->begin();
}

ProcessManager::~ProcessManager()
{
    if (!has_child())
        return;
    // Cut off first: waitForFinished below would otherwise emit into the slots, which report to
    // the core and emit `finished` from an object being destroyed.
    disconnect(_proc, nullptr, this, nullptr);
    _core->kill_now();
    _proc->waitForFinished(5000);
    // With the slots disconnected no end report reaches the core, so the membership is told
    // directly. The wait before it gives the killed child up to five seconds to end.
    _members->child_gone();
}

void ProcessManager::_configure_program()
{
    QString program = QString::fromStdString(_config.program);
    const QString working_directory = QString::fromStdString(_config.working_directory.value_or(std::string()));
    if (!working_directory.isEmpty()) {
        // A null and an empty working directory count the same and leave the program as written.
        // With "/opt/app", both "tool" and "./tool" become "/opt/app/tool", while "bin/tool" stays
        // unchanged.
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
            // Wrapped so that the message names the process and quotes the text that could not be
            // split.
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
    // Secrets stay out of the log at every level, as in the set-up line.
    const auto shown = [](const QString& key, const QString& value) {
        // The variable's name decides, not its value. Both debug listings below go through this.
        return is_secret_variable(key.toStdString()) ? std::string(SECRET_MASK) : value.toStdString();
    };
    const InheritedEnvironment inherited = inherited_environment();
    for (const auto& [key, value] : inherited.excluded)
        _log->debug("Excluding ENV {}={}", key.toStdString(), shown(key, value));
    // A copy shares the strings until the process's own variables are added.
    QProcessEnvironment environment = inherited.kept;
    // Added after the exclusions and replacing inherited values of the same name, so an entry can
    // still give its child an LD_LIBRARY_PATH of its own.
    if (_config.env)
        for (const auto& [key, value] : *_config.env)
            environment.insert(QString::fromStdString(key), QString::fromStdString(value));

    // Checked up front so that the keys are not collected and converted for a listing nobody sees.
    if (_log->should_log(spdlog::level::debug)) {
        _log->debug("Process {} environment variables:", _name_text);
        for (const QString& key : environment.keys())
            _log->debug("  key={:<15} value={}", key.toStdString(), shown(key, environment.value(key)));
    }
    _proc->setProcessEnvironment(environment);
}

ProcessStatus ProcessManager::status() const
{
    // The core supplies the changing part; `meta` comes from _config, which is const and so needs
    // no lock here.
    ProcessStatus status = _core->status();
    status.meta = _config.meta;
    return status;
}

qint64 ProcessManager::child_pid() const
{
    // _child_pid keeps its number after the child has ended, and the system may give that number
    // to another program; hence the check.
    return has_child() ? _child_pid : 0;
}

std::vector<qint64> ProcessManager::member_pids() const
{
    // Copied one by one, since std::int64_t and qint64 can be different types of the same width,
    // and vectors of them do not convert.
    std::vector<qint64> pids;
    for (const std::int64_t pid : _members->members())
        pids.push_back(pid);
    return pids;
}

// The child's host.

void ProcessManager::start_child()
{
    for (auto& buffer : _buffers)
        buffer.reset();
    // The order matters: the membership prepares before the program runs and gets the pid only
    // once QProcess has one.
    _members->before_start();
    _proc->start();
    _child_pid = _proc->processId();
    _members->started(_child_pid);
}

std::vector<std::string> ProcessManager::terminate_child()
{
    return _members->terminate();
}

void ProcessManager::kill_child()
{
    _members->kill();
}

void ProcessManager::child_gone()
{
    _members->child_gone();
}

// Notifications of the child-process object.

std::string ProcessManager::_error_text(QProcess::ProcessError error) const
{
    // valueToKey gives null for a value without a name. A crash reads "QProcess.Crashed: "
    // followed by Qt's description.
    const char* kind = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
    return std::string("QProcess.") + (kind ? kind : "UnknownError") + ": " + _proc->errorString().toStdString();
}

void ProcessManager::_on_qprocess_state_changed(QProcess::ProcessState state)
{
    // Other states are not passed on: ends arrive through `finished`, failed starts through
    // `errorOccurred`. The pid is asked of QProcess because this can run inside its start(),
    // before start_child has set _child_pid.
    if (state == QProcess::Running)
        _core->child_running(_proc->processId());
}

void ProcessManager::_on_finished(int exit_code, QProcess::ExitStatus exit_status)
{
    // Output comes before the report to the core: if the core starts the next child at once,
    // start_child resets the buffers and an unlogged last line would be lost. Draining must also
    // precede flushing, or the remaining bytes would be torn from the partial line they continue.
    _drain_channel(STDERR);
    _drain_channel(STDOUT);
    _buffers[STDERR].flush();
    _buffers[STDOUT].flush();
    _core->child_ended(exit_code, platform::child_exit(exit_code, exit_status == QProcess::CrashExit));
    Q_EMIT finished(exit_code, exit_status);
}

void ProcessManager::_on_error(QProcess::ProcessError error)
{
    switch (error) {
    case QProcess::FailedToStart:
        _core->child_error(ProcessEvent::START_FAILED, _error_text(error));
        Q_EMIT start_failed();
        return;
    case QProcess::Crashed:
        // Only recorded here: QProcess also emits `finished` after a crash, and _on_finished
        // handles the end.
        _core->child_error(ProcessEvent::CHILD_CRASHED, _error_text(error));
        return;
    default:
        _core->child_error(ProcessEvent::OTHER_ERROR, _error_text(error));
        return;
    }
}

// Output capture.

void ProcessManager::_drain_channel(Channel channel)
{
    // Reading takes the bytes out of QProcess, so the extra call from _on_finished logs nothing
    // twice and simply finds nothing when all was read.
    const QByteArray bytes = channel == STDERR ? _proc->readAllStandardError() : _proc->readAllStandardOutput();
    // The lines of one read reach the log target in one write.
    const logging::WriteBatch batch;
    // The Channel values index _buffers, so they must match the order in which the constructor
    // fills it: stdout at 0, stderr at 1. The view is valid only while `bytes` lives; log_data
    // copies what it keeps.
    if (!bytes.isEmpty())
        _buffers[channel].log_data(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}
