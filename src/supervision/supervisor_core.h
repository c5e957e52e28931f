#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/enums.h"
#include "models/process_runtime.h"
#include "models/records.h"
#include "supervision/crash_loop_guard.h"
#include "supervision/process_metrics.h"
#include "supervision/process_transitions.h"
#include "supervision/supervisor_clock.h"

namespace spdlog {
class logger;
}

// Tells a supervised process the application's operating mode when its child ends.
using OperatingModeSource = std::function<WatchdogOperatingMode()>;

// What the supervisor asks of the child it looks after.
class ChildHost {
public:
    virtual ~ChildHost() = default;
    virtual bool has_child() const = 0;
    // Starts a child; its coming up or its failure is reported later.
    virtual void start_child() = 0;
    // Asks the child to end; lines to log about it.
    virtual std::vector<std::string> terminate_child() = 0;
    virtual void kill_child() = 0;
    // The child ended or never came: what it started goes too.
    virtual void child_gone() = 0;
};

struct SupervisorSettings {
    std::string name;
    bool autostart = false;
    std::int64_t autostart_seconds = 0;
    std::optional<std::int64_t> respawn_seconds;
    std::int64_t kill_seconds = 0;
    CrashLoopPolicy crash_loop;
};

// The supervision of one process without the child itself: the transition table carried out,
// the wished state and the pending command, the timers (asked of the clock), the crash-loop
// guard, the errors and the runtime facts, and the metric samples written from them. Events
// come from the operations and from the child's host; everything runs on one thread, except
// `status`, `runtime` and `state`, which any thread may call.
class SupervisorCore {
public:
    static constexpr std::size_t MAXIMUM_STORED_ERRORS = 20;

    SupervisorCore(SupervisorSettings settings, ChildHost& host, SupervisorClock& clock,
                   OperatingModeSource operating_mode);
    ~SupervisorCore();

    // Schedules the autostart, or says there is none.
    void begin();

    // Operator requests.
    void start() { _handle(ProcessEvent::START); }
    void restart() { _handle(ProcessEvent::RESTART); }
    void stop() { _handle(ProcessEvent::STOP); }
    void pause() { _handle(ProcessEvent::PAUSE); }
    void resume() { _handle(ProcessEvent::RESUME); }

    // Reports of the child's host.
    void child_running(std::int64_t pid);
    void child_ended(int exit_code, const ProcessExit& end);
    // The error of the child-process object, as it is recorded.
    void child_error(ProcessEvent event, const std::string& error);
    // Ends the live child at once, whatever the state (the end of the supervisor).
    void kill_now();

    ProcessState state() const;
    ProcessStatus status() const;
    ProcessRuntime runtime() const;
    ProcessPendingCommand pending_command() const { return _pending_command; }
    CrashLoopState crash_loop() const;
    void set_crash_loop_policy(const CrashLoopPolicy& policy);

private:
    void _handle(ProcessEvent event, const std::string* error = nullptr, int exit_code = 0);
    ProcessFacts _facts() const;
    void _change_state(ProcessState new_state);
    ProcessWishedState _wished() const;
    void _start();
    void _terminate();
    void _child_gone();
    void _respawn(bool from_failed_start);
    void _note_failure();
    void _log_error(const std::string& error);
    void _start_respawn_timer(std::int64_t seconds);
    std::int64_t _respawn_wait() const;
    void _publish_crash_loop();

    const SupervisorSettings _settings;
    const std::string& _name;
    ChildHost& _host;
    SupervisorClock& _clock;
    const OperatingModeSource _operating_mode;
    std::shared_ptr<spdlog::logger> _log;
    ProcessMetricCells _cells;

    mutable std::mutex _status_mutex; // guards the fields up to the runtime facts
    std::vector<ProcessErrorEntry> _errors;
    std::int64_t _total_errors_count = 0;
    ProcessState _state = ProcessState::INIT;
    ProcessWishedState _wished_state;
    CrashLoopGuard _crash_loop;
    struct Runtime {
        std::optional<std::int64_t> pid;
        std::optional<UtcTimestamp> last_start;
        std::optional<UtcTimestamp> last_end;
        std::int64_t starts = 0;
        std::optional<ProcessExit> last_exit;
    } _runtime;

    std::int64_t _clean_exits = 0;
    ProcessPendingCommand _pending_command = ProcessPendingCommand::NONE;
    // Termination was asked of the live child: the kill timer kills it whatever comes between.
    bool _terminating = false;
    // A start that came while a child still lived: carried out at that child's end.
    bool _start_deferred = false;
    // Paused and not resumed since, whatever was asked meanwhile: the resume brings it back.
    bool _held = false;
    std::unique_ptr<SupervisorTimer> _respawn_timer;
    std::unique_ptr<SupervisorTimer> _kill_timer;
    // Refreshes the crash-loop sample when it may change by time alone.
    std::unique_ptr<SupervisorTimer> _crash_loop_timer;
};
