#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include "config/config_records.h"
#include "models/enums.h"
#include "models/process_runtime.h"
#include "models/records.h"
#include "supervision/crash_loop_guard.h"
#include "supervision/output_channel.h"
#include "supervision/process_transitions.h"
#include "supervision/exact_timer.h"

namespace platform {
class ProcessMembership;
}
namespace metrics {
class Counter;
class Gauge;
}
namespace spdlog {
class logger;
}

// Tells a supervised process the application's operating mode when its child ends.
using OperatingModeSource = std::function<WatchdogOperatingMode()>;

// Looks after one configured program on one QProcess: starts it, stops it (politely, then by
// force after `kill_delay`), starts it again after `respawn_delay`, pauses and resumes it for
// maintenance, records its errors, logs its output and publishes its state and counters.
// Everything runs on the main thread, except `status`, which any thread may call.
class ProcessManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t MAXIMUM_STORED_ERRORS = 20;
    // Names of variables the children do not inherit: regular expressions matched from the
    // first character of the name, not necessarily to its end.
    static constexpr std::array<const char*, 3> ENV_EXCLUDE{"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QML._IMPORT_PATH"};

    // Throws RuntimeError naming the process when `arguments` cannot be split or a delay is
    // negative. Without `operating_mode` the mode is taken as normal operation.
    ProcessManager(const QString& name, QObject* parent, ProcessConfig config,
                   OperatingModeSource operating_mode = {});
    // A child still alive is killed: nothing is left behind when the program ends.
    ~ProcessManager() override;

    const QString& name() const { return _name; }
    ProcessState state() const;
    // A consistent snapshot; safe from any thread.
    ProcessStatus status() const;
    // The runtime facts (pid, starts, last end, crash loop), consistent with `status`; safe from
    // any thread.
    ProcessRuntime runtime() const;
    const std::optional<StringMap>& meta() const { return _config.meta; }
    ProcessPendingCommand pending_command() const { return _pending_command; }
    // The pid of the live child (also the id of its process group), 0 when there is none.
    qint64 child_pid() const;
    // The pids of every live program that belongs to this process: the child and what it started.
    std::vector<qint64> member_pids() const;
    bool has_child() const { return _proc->state() != QProcess::NotRunning; }
    // Whether the respawns are held back because the child keeps failing, and the next wait.
    CrashLoopState crash_loop() const;
    // For tests: the windows of the crash-loop guard.
    void set_crash_loop_policy(const CrashLoopPolicy& policy);

    void start();
    void restart();
    void stop();
    void pause();
    void resume();

Q_SIGNALS:
    // The child has ended; emitted after this process's own end handling.
    void finished(int exit_code, QProcess::ExitStatus exit_status);
    // A start failed (no child, so no `finished` follows); emitted after the error is recorded.
    void start_failed();

private:
    void _handle(ProcessEvent event, std::optional<QProcess::ProcessError> error = std::nullopt, int exit_code = 0);
    ProcessFacts _facts() const;
    void _change_state(ProcessState new_state);
    void _set_wished_state(ProcessWishedState wished);
    ProcessWishedState _get_wished_state() const;
    void _start();
    void _stop();
    void _finally_kill();
    void _child_gone();
    void _respawn();
    void _log_error(const std::string& error);
    void _record_qprocess_error(QProcess::ProcessError error);
    void _start_respawn_timer(std::int64_t seconds);
    std::int64_t _respawn_wait();

    void _child_came_up();
    void _child_ended(int exit_code, QProcess::ExitStatus exit_status);
    void _note_failure_time();
    bool _crash_loop_shown_locked(CrashLoopGuard::Clock::time_point now) const;
    CrashLoopState _crash_loop_locked() const;
    void _publish_crash_loop();

    void _on_qprocess_state_changed(QProcess::ProcessState state);
    void _on_finished(int exit_code, QProcess::ExitStatus exit_status);
    void _on_error(QProcess::ProcessError error);

    // Output capture.
    enum Channel { STDOUT = 0, STDERR = 1 };
    void _on_stderr_ready() { _drain_channel(STDERR); }
    void _on_stdout_ready() { _drain_channel(STDOUT); }
    void _drain_channel(Channel channel);
    void _flush_channel_buffer(Channel channel);
    void _reset_output_buffers();

    void _configure_program();
    void _configure_environment();

    const QString _name;
    const std::string _name_text;
    const ProcessConfig _config;
    const OperatingModeSource _operating_mode;
    std::shared_ptr<spdlog::logger> _log;
    QProcess* _proc;
    std::unique_ptr<platform::ProcessMembership> _members;
    std::array<OutputChannel, 2> _buffers;

    mutable std::mutex _status_mutex; // guards the four fields below
    std::vector<ProcessErrorEntry> _errors;
    std::int64_t _total_errors_count = 0;
    ProcessState _state = ProcessState::INIT;
    ProcessWishedState _wished_state;

    ProcessPendingCommand _pending_command = ProcessPendingCommand::NONE;
    // Termination was asked of the live child: the kill timer kills it whatever comes between.
    bool _terminating = false;
    // A start that came while a child still lived: carried out at that child's end.
    bool _start_deferred = false;
    // Paused and not resumed since, whatever was asked meanwhile: the resume brings it back.
    bool _held = false;
    qint64 _child_pid = 0;
    CrashLoopGuard _crash_loop; // guarded by _status_mutex
    // Runtime facts, guarded by _status_mutex.
    struct Runtime {
        std::optional<std::int64_t> pid;
        std::optional<UtcTimestamp> last_start;
        std::optional<UtcTimestamp> last_end;
        std::optional<CrashLoopGuard::Clock::time_point> up_since;
        std::int64_t starts = 0;
        std::optional<ProcessExit> last_exit;
        std::deque<CrashLoopGuard::Clock::time_point> failures; // the recent ones, oldest first
    } _runtime;
    QTimer* _crash_loop_timer; // refreshes the crash-loop gauge when it may change by time alone
    QElapsedTimer _run_clock;    // since the current child's start
    const std::optional<std::int64_t> _respawn_delay;
    std::int64_t _kill_delay_ms = 0;
    ExactTimer* _respawn_timer;
    ExactTimer* _kill_timer;
    metrics::Counter* _error_counter = nullptr;
    metrics::Counter* _clean_exit_counter = nullptr;
    metrics::Counter* _start_counter = nullptr;
    metrics::Gauge* _start_time_gauge = nullptr;
    metrics::Gauge* _exit_code_gauge = nullptr;
    metrics::Gauge* _exit_signal_gauge = nullptr;
    metrics::Gauge* _crash_loop_gauge = nullptr;
};
