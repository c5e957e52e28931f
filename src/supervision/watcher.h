#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "config/config_records.h"
#include "models/process_runtime.h"
#include "models/records.h"
#include "supervision/process_manager.h"
#include "supervision/supervisor_clock.h"

namespace spdlog {
class logger;
}

// The process registry: the supervised processes under their configured names, in configuration
// order. Runs on the main thread; `check_process_name` and `get_processes_status` may be called
// from any thread.
class Watcher : public QObject {
    Q_OBJECT
public:
    // `operating_mode` (read when a child ends) and `clock` (their time and timers) are handed to
    // every supervised process.
    explicit Watcher(OperatingModeSource operating_mode = {}, SupervisorClock& clock = system_supervisor_clock());
    ~Watcher() override;

    // Creates one supervised process per entry, in order. Throws RuntimeError "Duplicate process
    // name <name>" for a name already registered (exact comparison; the entries before it stay set
    // up, their autostarts cancelled), or the error of a process that cannot be constructed.
    void setup_processes(const std::vector<ProcessConfig>& processes);

    // True when the name resolves: exactly, or else without regard to letter case.
    bool check_process_name(const QString& name) const;

    // Throw RuntimeError "Process name <name> not found" and change nothing for a name that does
    // not resolve.
    void start_process(const QString& name);
    void stop_process(const QString& name);
    void restart_process(const QString& name);

    std::vector<ProcessStatus> get_processes_status() const;
    // The runtime facts of every process, in the registry's order; any thread.
    std::vector<ProcessRuntime> get_processes_runtime() const;

    // The process a name resolves to, or null.
    ProcessManager* find_process(const QString& name) const;
    std::vector<ProcessManager*> processes() const;

    // Stops every process and returns once every child that was being stopped has ended; events
    // keep being handled meanwhile.
    void terminate();

public Q_SLOTS:
    void start_all_processes();
    void stop_all_processes();
    void restart_all_processes();
    void activate_maintenance_mode();
    void deactivate_maintenance_mode();

    // For request signals, which no caller waits on: like the by-name operations, but a name that
    // does not resolve is logged at ERROR instead of thrown.
    void request_start_process(const QString& name);
    void request_stop_process(const QString& name);
    void request_restart_process(const QString& name);

private:
    ProcessManager* _resolve(const QString& name) const;
    void _by_name(const QString& name, void (ProcessManager::*operation)());
    void _request(const QString& name, void (ProcessManager::*operation)());

    const OperatingModeSource _operating_mode;
    SupervisorClock& _clock;
    std::shared_ptr<spdlog::logger> _log;
    mutable std::mutex _mutex; // guards _processes; the processes themselves are never removed
    std::vector<std::pair<QString, ProcessManager*>> _processes;
};

