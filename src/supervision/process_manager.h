#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QProcess>
#include <QString>

#include "config/config_records.h"
#include "models/enums.h"
#include "models/process_runtime.h"
#include "models/records.h"
#include "supervision/crash_loop_guard.h"
#include "supervision/output_channel.h"
#include "supervision/supervisor_core.h"

namespace platform {
class ProcessMembership;
}
namespace spdlog {
class logger;
}

// Looks after one configured program on one QProcess: the child's host for the supervisor core,
// which starts it, stops it (politely, then by force after `kill_delay`), starts it again after
// `respawn_delay`, pauses and resumes it for maintenance and records its errors; here the
// program is set up, its output logged and the QProcess's reports handed to the core.
// Everything runs on the main thread, except `status` and `runtime`, which any thread may call.
class ProcessManager : public QObject, private ChildHost {
    Q_OBJECT
public:
    static constexpr std::size_t MAXIMUM_STORED_ERRORS = SupervisorCore::MAXIMUM_STORED_ERRORS;
    // Names of variables the children do not inherit: regular expressions matched from the
    // first character of the name, not necessarily to its end.
    static constexpr std::array<const char*, 3> ENV_EXCLUDE{"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QML._IMPORT_PATH"};

    // Throws RuntimeError naming the process when `arguments` cannot be split or a delay is
    // negative. Without `operating_mode` the mode is taken as normal operation; without `clock`
    // the system's.
    ProcessManager(const QString& name, QObject* parent, ProcessConfig config,
                   OperatingModeSource operating_mode = {}, SupervisorClock* clock = nullptr);
    // A child still alive is killed: nothing is left behind when the program ends.
    ~ProcessManager() override;

    const QString& name() const { return _name; }
    ProcessState state() const { return _core->state(); }
    // A consistent snapshot; safe from any thread.
    ProcessStatus status() const;
    // The runtime facts (pid, starts, last end, crash loop), consistent with `status`; safe from
    // any thread.
    ProcessRuntime runtime() const { return _core->runtime(); }
    const std::optional<StringMap>& meta() const { return _config.meta; }
    ProcessPendingCommand pending_command() const { return _core->pending_command(); }
    // The pid of the live child (also the id of its process group), 0 when there is none.
    qint64 child_pid() const;
    // The pids of every live program that belongs to this process: the child and what it started.
    std::vector<qint64> member_pids() const;
    bool has_child() const override { return _proc->state() != QProcess::NotRunning; }
    // Whether the respawns are held back because the child keeps failing, and the next wait.
    CrashLoopState crash_loop() const { return _core->crash_loop(); }
    // For tests: the windows of the crash-loop guard.
    void set_crash_loop_policy(const CrashLoopPolicy& policy) { _core->set_crash_loop_policy(policy); }

    void start() { _core->start(); }
    void restart() { _core->restart(); }
    void stop() { _core->stop(); }
    void pause() { _core->pause(); }
    void resume() { _core->resume(); }

Q_SIGNALS:
    // The child has ended; emitted after this process's own end handling.
    void finished(int exit_code, QProcess::ExitStatus exit_status);
    // A start failed (no child, so no `finished` follows); emitted after the error is recorded.
    void start_failed();

private:
    // The child's host.
    void start_child() override;
    std::vector<std::string> terminate_child() override;
    void kill_child() override;
    void child_gone() override;

    std::string _error_text(QProcess::ProcessError error) const;
    void _on_qprocess_state_changed(QProcess::ProcessState state);
    void _on_finished(int exit_code, QProcess::ExitStatus exit_status);
    void _on_error(QProcess::ProcessError error);

    // Output capture.
    enum Channel { STDOUT = 0, STDERR = 1 };
    void _drain_channel(Channel channel);

    void _configure_program();
    void _configure_environment();

    const QString _name;
    const std::string _name_text;
    const ProcessConfig _config;
    std::shared_ptr<spdlog::logger> _log;
    QProcess* _proc;
    std::unique_ptr<platform::ProcessMembership> _members;
    std::array<OutputChannel, 2> _buffers;
    qint64 _child_pid = 0;
    std::unique_ptr<SupervisorCore> _core;
};
