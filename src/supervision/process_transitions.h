#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "models/enums.h"

// The supervised process's state machine as one table: for each event, the rows are tried in
// order and the first whose states and conditions hold is carried out. The wished state and the
// pending command change here and nowhere else; the actions run in the order of `Action`.

enum class ProcessEvent {
    START,
    RESTART,
    STOP,
    PAUSE,
    RESUME,
    RESPAWN_DUE,   // the respawn timer (autostart, respawn, retry) came due
    KILL_DUE,      // the kill timer came due
    CHILD_RUNNING, // the child-process object reports Running
    CHILD_CRASHED, // error Crashed (the end follows)
    START_FAILED,  // error FailedToStart (no end follows)
    OTHER_ERROR,   // any other error of the child-process object
    CHILD_ENDED,
};

// What is known besides the state when an event arrives.
struct ProcessFacts {
    ProcessState state = ProcessState::INIT;
    ProcessWishedState wished = ProcessWishedState::STOPPED;
    ProcessPendingCommand pending = ProcessPendingCommand::NONE;
    bool child = false;         // a child lives
    bool terminating = false;   // termination was asked of the live child
    bool start_deferred = false; // a start waits for the live child's end
    bool clean_exit = false;    // CHILD_ENDED with code 0
    bool held = false;          // paused, and not resumed since: whatever was asked meanwhile
};

enum class Condition : std::uint8_t {
    ALWAYS,
    CHILD,
    NO_CHILD,
    TERMINATING,
    START_DEFERRED,
    PAUSED, // pending PAUSE
    HELD,   // paused and not resumed since, even when a later request replaced the pending PAUSE
    STOP_OR_PAUSE_PENDING,
    STOP_PENDING,
    WISHED_RUNNING,
    WISHED_STOPPED,
    CLEAN_EXIT,
};

// In the order in which they are carried out.
enum Action : std::uint32_t {
    NOTHING = 0,
    LOG_PAUSING = 1u << 0,          // "Pausing process <name>"
    LOG_RESUMING = 1u << 1,         // "Resuming process <name>"
    CANCEL_DEFERRED_START = 1u << 2,
    CANCEL_RESPAWN = 1u << 3,       // stop the respawn timer without a word
    CANCEL_AUTOSTART = 1u << 4,     // if it runs: stop it, WARNING "Disabling initial spawn for process <name>"
    CANCEL_RETRY = 1u << 5,         // if it runs: stop it, WARNING "Failed process <name> will not respawn"
    CHILD_GONE = 1u << 6,           // the child ended or never came: kill timer off, the rest of its members
                                    // ended, the pending command consumed
    TERMINATE = 1u << 7,            // "Terminating process <name>", STOPPING, SIGTERM to the group, kill timer
    KILL = 1u << 8,                 // "Killing process <name>", SIGKILL to the group
    CHANGE_STATE = 1u << 9,         // to the row's target state
    COUNT_CLEAN_EXIT = 1u << 10,    // clean-exit counter, error "Unexpected clean exit"
    RECORD_ERROR = 1u << 11,        // the child-process object's error
    NOTE_FAILURE = 1u << 12,        // counted by the crash-loop guard
    START_CHILD = 1u << 13,         // `_start`
    DEFER_START = 1u << 14,         // `_start` once the live child has ended
    RESPAWN = 1u << 15,             // after an end: the deferred start at once, or the respawn timer if due
    RETRY = 1u << 16,               // after a failed start: the respawn timer, if a delay is set and no pause holds
};

using StateSet = std::uint16_t;

constexpr StateSet states(std::initializer_list<ProcessState> list)
{
    StateSet set = 0;
    for (ProcessState state : list)
        set = static_cast<StateSet>(set | (1u << static_cast<unsigned>(state)));
    return set;
}

constexpr StateSet ANY_STATE = 0xFFFF;

struct ProcessTransition {
    ProcessEvent event;
    StateSet from;
    Condition when = Condition::ALWAYS;
    Condition and_when = Condition::ALWAYS;
    std::optional<ProcessWishedState> wished = std::nullopt;
    std::optional<ProcessPendingCommand> pending = std::nullopt;
    std::uint32_t actions = NOTHING;
    ProcessState to = ProcessState::INIT; // with CHANGE_STATE
};

std::span<const ProcessTransition> process_transitions();

bool condition_holds(Condition condition, const ProcessFacts& facts);

// The row that applies; every event has a catch-all row, so there always is one.
const ProcessTransition& find_transition(ProcessEvent event, const ProcessFacts& facts);
