/*
 * Keeps the list of supervised processes and passes operator commands on to them, one by name or
 * all in turn. Commands by name go through one lookup and then call the chosen member function;
 * the bulk commands walk a copy of the list in configuration order. One mutex guards the list and
 * is not held while a command runs. Setup fills the list first, and termination stops everything
 * and then runs a nested event loop until the children being stopped have reported back.
 */
#include "supervision/watcher.h"

#include <QEventLoop>

#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "models/errors.h"
#include "supervision/process_metrics.h"

// The clock is kept by reference and its address goes to each process, so it has to outlive this
// object and the processes.
Watcher::Watcher(OperatingModeSource operating_mode, SupervisorClock& clock)
    : _operating_mode(std::move(operating_mode)), _clock(clock), _log(logging::get_logger("watcher"))
{
    // The families exist from the start, before any process does.
    process_metrics();
}

Watcher::~Watcher() = default;

void Watcher::setup_processes(const std::vector<ProcessConfig>& processes)
{
    try {
        for (const auto& config : processes) {
            const QString name = QString::fromStdString(config.name);
            {
                // This lock ends with its block, so the process is constructed without it. The
                // mutex is not recursive, and the handler below takes it again through
                // processes(); both locks here are released by the time that runs.
                std::lock_guard lock(_mutex);
                for (const auto& entry : _processes)
                    if (entry.first == name)
                        throw RuntimeError("Duplicate process name " + config.name);
            }
            // The entry is added only once construction has succeeded. If the constructor throws,
            // the handler stops just the processes registered before it.
            auto* process = new ProcessManager(name, this, config, _operating_mode, &_clock);
            std::lock_guard lock(_mutex);
            _processes.emplace_back(name, process);
        }
    } catch (...) {
        // The program ends with this error, after a message box that runs the event loop. An
        // autostart coming due meanwhile would start a child that outlives the program.
        for (ProcessManager* process : this->processes())
            process->stop();
        // Rethrows the same exception object, so the caller still sees its original type and
        // message.
        throw;
    }
}

// Two passes, so that an exact match beats an earlier name that differs in case. With "Player" and
// "player" configured in that order, "player" finds the second and "PLAYER" the first.
ProcessManager* Watcher::_resolve(const QString& name) const
{
    std::lock_guard lock(_mutex);
    for (const auto& [configured, process] : _processes)
        if (configured == name)
            return process;
    // Of several names that differ only in case, the first configured one wins.
    const QString lowered = name.toLower();
    for (const auto& [configured, process] : _processes)
        if (configured.toLower() == lowered)
            return process;
    return nullptr;
}

ProcessManager* Watcher::find_process(const QString& name) const
{
    return _resolve(name);
}

bool Watcher::check_process_name(const QString& name) const
{
    return _resolve(name) != nullptr;
}

// Returns a copy of the pointers, so callers can run operations on the processes without holding
// the mutex. The pointers stay usable because entries are never removed.
std::vector<ProcessManager*> Watcher::processes() const
{
    std::lock_guard lock(_mutex);
    std::vector<ProcessManager*> result;
    result.reserve(_processes.size());
    for (const auto& entry : _processes)
        result.push_back(entry.second);
    return result;
}

// The lookup has released the mutex before the operation is called, and an unknown name throws
// before anything is touched.
void Watcher::_by_name(const QString& name, void (ProcessManager::*operation)())
{
    ProcessManager* process = _resolve(name);
    if (!process)
        throw RuntimeError("Process name " + name.toStdString() + " not found");
    (process->*operation)();
}

// An Error thrown by the operation itself is logged here too, not just an unknown name. Exceptions
// of other types still reach the caller.
void Watcher::_request(const QString& name, void (ProcessManager::*operation)())
{
    try {
        _by_name(name, operation);
    } catch (const Error& error) {
        _log->error("{}", error.what());
    }
}

void Watcher::start_process(const QString& name)
{
    _by_name(name, &ProcessManager::start);
}

void Watcher::stop_process(const QString& name)
{
    _by_name(name, &ProcessManager::stop);
}

void Watcher::restart_process(const QString& name)
{
    _by_name(name, &ProcessManager::restart);
}

void Watcher::request_start_process(const QString& name)
{
    _request(name, &ProcessManager::start);
}

void Watcher::request_stop_process(const QString& name)
{
    _request(name, &ProcessManager::stop);
}

void Watcher::request_restart_process(const QString& name)
{
    _request(name, &ProcessManager::restart);
}

void Watcher::start_all_processes()
{
    for (ProcessManager* process : processes())
        process->start();
}

void Watcher::stop_all_processes()
{
    for (ProcessManager* process : processes())
        process->stop();
}

void Watcher::restart_all_processes()
{
    for (ProcessManager* process : processes())
        process->restart();
}

void Watcher::activate_maintenance_mode()
{
    for (ProcessManager* process : processes())
        process->pause();
}

void Watcher::deactivate_maintenance_mode()
{
    for (ProcessManager* process : processes())
        process->resume();
}

// Holds the registry mutex while it asks each process, unlike the bulk commands, so status() must
// not call back into this registry.
std::vector<ProcessStatus> Watcher::get_processes_status() const
{
    std::lock_guard lock(_mutex);
    std::vector<ProcessStatus> result;
    result.reserve(_processes.size());
    for (const auto& entry : _processes)
        result.push_back(entry.second->status());
    return result;
}

std::vector<ProcessRuntime> Watcher::get_processes_runtime() const
{
    std::lock_guard lock(_mutex);
    std::vector<ProcessRuntime> result;
    result.reserve(_processes.size());
    for (const auto& entry : _processes)
        result.push_back(entry.second->runtime());
    return result;
}

void Watcher::terminate()
{
    stop_all_processes();

    // Every process whose child still lives is terminating now (stopped here, or paused
    // before): each one's kill timer ends its child within its kill delay.
    std::vector<ProcessManager*> stopping;
    // A process in STOPPING may have no child yet, because its start is still under way, so the
    // state is checked as well as the child.
    for (ProcessManager* process : processes())
        if (process->has_child() || process->state() == ProcessState::STOPPING)
            stopping.push_back(process);
    // Returning here matters: with nothing to wait for, no signal would ever quit the loop below.
    if (stopping.empty()) {
        _log->info("No processes left to terminate");
        return;
    }

    _log->info("Waiting for {} processes to terminate", stopping.size());
    QEventLoop loop;
    std::size_t remaining = stopping.size();
    std::vector<QMetaObject::Connection> connections;
    for (ProcessManager* process : stopping) {
        // A child that ends, or a start that fails while STOPPING (it never reports an end),
        // counts once; a respawned child of the same process does not count again.
        auto counted = std::make_shared<bool>(false);
        // Both connections of a process copy the same shared flag, so whichever signal comes first
        // is the one counted. With two processes, remaining goes from 2 to 1 at the first end,
        // stays 1 if that process signals again, and reaches 0 at the second, which quits the
        // loop.
        const auto done = [&loop, &remaining, counted] {
            if (*counted)
                return;
            *counted = true;
            if (--remaining == 0)
                loop.quit();
        };
        connections.push_back(connect(process, &ProcessManager::finished, &loop, done));
        connections.push_back(connect(process, &ProcessManager::start_failed, &loop, done));
    }
    loop.exec();
    // The handlers refer to local variables of this function, so they are removed before it
    // returns.
    for (const auto& connection : connections)
        disconnect(connection);
    _log->info("All processes terminated");
}
