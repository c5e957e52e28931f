#include "supervision/process_transitions.h"

#include <array>
#include <stdexcept>

namespace {

using S = ProcessState;
using C = Condition;
using E = ProcessEvent;
using W = ProcessWishedState;
using P = ProcessPendingCommand;

constexpr StateSet ACTIVE = states({S::RUNNING, S::STARTING});
constexpr StateSet AT_REST = states({S::INIT, S::STOPPED, S::FAILED, S::EXITED});

// Invariants the rows keep:
//  - one live child: a start while a child lives is deferred to that child's end;
//  - a termination once asked is carried through: the kill timer kills whatever the state, and a
//    Running report while terminating does not leave STOPPING or MAINTENANCE;
//  - a paused process has nothing pending (no respawn, no deferred start) and nothing of the
//    pause stays pending after the resume;
//  - a stop ends every respawn and retry;
//  - a request is consumed: the pending command belongs to the child alive when it was asked
//    (or to the next start) and is cleared when that child's end has been handled (CHILD_GONE)
//    and when a new child starts, so an end that nobody asked for is always a failure.
constexpr std::array TABLE{
    // start: only sets the wished state where the child runs or maintenance holds it.
    ProcessTransition{E::START, states({S::RUNNING, S::STARTING, S::MAINTENANCE}), C::ALWAYS, C::ALWAYS, W::RUNNING},
    ProcessTransition{E::START, states({S::STOPPING}), C::ALWAYS, C::ALWAYS, W::RUNNING, P::START, DEFER_START},
    ProcessTransition{E::START, AT_REST, C::ALWAYS, C::ALWAYS, W::RUNNING, P::START, START_CHILD},

    // restart: a running child is stopped, and the respawn after its end starts it again.
    ProcessTransition{E::RESTART, ACTIVE, C::ALWAYS, C::ALWAYS, W::RUNNING, P::STOP, TERMINATE},
    ProcessTransition{E::RESTART, states({S::STOPPING}), C::ALWAYS, C::ALWAYS, W::RUNNING, std::nullopt, DEFER_START},
    ProcessTransition{E::RESTART, states({S::MAINTENANCE}), C::CHILD, C::ALWAYS, W::RUNNING, std::nullopt,
                      DEFER_START},
    ProcessTransition{E::RESTART, AT_REST | states({S::MAINTENANCE}), C::ALWAYS, C::ALWAYS, W::RUNNING, std::nullopt,
                      START_CHILD},

    // stop
    ProcessTransition{E::STOP, ACTIVE, C::ALWAYS, C::ALWAYS, W::STOPPED, P::STOP, TERMINATE},
    // A settled stop is STOPPED, whatever it caught: a crash waiting for its respawn, a retry.
    ProcessTransition{E::STOP, states({S::FAILED}), C::ALWAYS, C::ALWAYS, W::STOPPED, P::STOP,
                      CANCEL_RETRY | CHANGE_STATE, S::STOPPED},
    ProcessTransition{E::STOP, states({S::INIT}), C::ALWAYS, C::ALWAYS, W::STOPPED, P::STOP, CANCEL_AUTOSTART},
    ProcessTransition{E::STOP, states({S::EXITED}), C::ALWAYS, C::ALWAYS, W::STOPPED, P::STOP,
                      CANCEL_RESPAWN | CHANGE_STATE, S::STOPPED},
    ProcessTransition{E::STOP, states({S::STOPPED, S::STOPPING, S::MAINTENANCE}), C::ALWAYS, C::ALWAYS, W::STOPPED,
                      std::nullopt, CANCEL_DEFERRED_START | CANCEL_RESPAWN},

    // pause: MAINTENANCE at once, the child terminating meanwhile; nothing stays scheduled.
    ProcessTransition{E::PAUSE, ACTIVE, C::ALWAYS, C::ALWAYS, std::nullopt, P::PAUSE,
                      LOG_PAUSING | CANCEL_DEFERRED_START | TERMINATE | CHANGE_STATE, S::MAINTENANCE},
    ProcessTransition{E::PAUSE, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, P::PAUSE,
                      LOG_PAUSING | CANCEL_DEFERRED_START | CANCEL_RESPAWN | CHANGE_STATE, S::MAINTENANCE},

    // resume: the paused process comes back (after its old child has ended), or shows STOPPED
    // when the operator stopped it meanwhile; a process that was not paused is left alone.
    ProcessTransition{E::RESUME, states({S::MAINTENANCE}), C::WISHED_RUNNING, C::CHILD, std::nullopt, P::RESUME,
                      LOG_RESUMING | DEFER_START},
    ProcessTransition{E::RESUME, states({S::MAINTENANCE}), C::WISHED_RUNNING, C::ALWAYS, std::nullopt, P::RESUME,
                      LOG_RESUMING | START_CHILD},
    ProcessTransition{E::RESUME, states({S::MAINTENANCE}), C::CHILD, C::ALWAYS, std::nullopt, P::STOP, CHANGE_STATE,
                      S::STOPPING},
    ProcessTransition{E::RESUME, states({S::MAINTENANCE}), C::ALWAYS, C::ALWAYS, std::nullopt, P::STOP, CHANGE_STATE,
                      S::STOPPED},
    // Held by the maintenance that ends, though no longer in MAINTENANCE (restarted or started
    // meanwhile): at rest it starts; a child still ending after a restart is followed by a new one
    // at once, not by a respawn that maintenance suppressed or that no delay allows.
    ProcessTransition{E::RESUME, AT_REST, C::HELD, C::WISHED_RUNNING, std::nullopt, P::RESUME,
                      LOG_RESUMING | START_CHILD},
    ProcessTransition{E::RESUME, states({S::STOPPING}), C::HELD, C::WISHED_RUNNING, std::nullopt, P::RESUME,
                      LOG_RESUMING | DEFER_START},
    ProcessTransition{E::RESUME, ANY_STATE, C::HELD, C::WISHED_RUNNING, std::nullopt, P::RESUME},
    ProcessTransition{E::RESUME, ANY_STATE, C::HELD, C::ALWAYS, std::nullopt, P::STOP},
    ProcessTransition{E::RESUME, ANY_STATE},

    ProcessTransition{E::RESPAWN_DUE, ANY_STATE, C::CHILD, C::ALWAYS, std::nullopt, std::nullopt, DEFER_START},
    ProcessTransition{E::RESPAWN_DUE, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt, START_CHILD},

    ProcessTransition{E::KILL_DUE, ANY_STATE, C::TERMINATING, C::ALWAYS, std::nullopt, std::nullopt, KILL},
    ProcessTransition{E::KILL_DUE, ANY_STATE},

    ProcessTransition{E::CHILD_RUNNING, states({S::STARTING}), C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt,
                      CHANGE_STATE, S::RUNNING},
    ProcessTransition{E::CHILD_RUNNING, ANY_STATE},

    // A child that was asked to end is no crash, whatever was asked after.
    ProcessTransition{E::CHILD_CRASHED, ANY_STATE, C::TERMINATING},
    ProcessTransition{E::CHILD_CRASHED, ANY_STATE, C::STOP_OR_PAUSE_PENDING},
    ProcessTransition{E::CHILD_CRASHED, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt, RECORD_ERROR},

    // A start that fails after a pause or a stop was asked of it settles as they would have.
    // Tried again only while the operator wants it running and maintenance does not hold it.
    ProcessTransition{E::START_FAILED, ANY_STATE, C::PAUSED, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | RECORD_ERROR, S::MAINTENANCE},
    ProcessTransition{E::START_FAILED, ANY_STATE, C::STOP_PENDING, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | NOTE_FAILURE | RECORD_ERROR | RESPAWN, S::STOPPED},
    ProcessTransition{E::START_FAILED, ANY_STATE, C::WISHED_RUNNING, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | NOTE_FAILURE | RETRY | RECORD_ERROR, S::FAILED},
    ProcessTransition{E::START_FAILED, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | RECORD_ERROR, S::FAILED},

    ProcessTransition{E::OTHER_ERROR, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt, RECORD_ERROR},

    // The end of the child: a termination that was asked for decides first, then the pending command.
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::TERMINATING, C::START_DEFERRED, std::nullopt, std::nullopt,
                      CHILD_GONE | START_CHILD},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::TERMINATING, C::PAUSED, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE, S::MAINTENANCE},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::TERMINATING, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | RESPAWN, S::STOPPED},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::PAUSED, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE, S::MAINTENANCE},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::STOP_PENDING, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | RESPAWN, S::STOPPED},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::CLEAN_EXIT, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | COUNT_CLEAN_EXIT | NOTE_FAILURE | RESPAWN, S::EXITED},
    ProcessTransition{E::CHILD_ENDED, ANY_STATE, C::ALWAYS, C::ALWAYS, std::nullopt, std::nullopt,
                      CHILD_GONE | CHANGE_STATE | NOTE_FAILURE | RESPAWN, S::FAILED},
};

constexpr bool in(StateSet set, ProcessState state)
{
    return (set & (1u << static_cast<unsigned>(state))) != 0;
}

} // namespace

std::span<const ProcessTransition> process_transitions()
{
    return TABLE;
}

bool condition_holds(Condition condition, const ProcessFacts& facts)
{
    switch (condition) {
    case C::ALWAYS: return true;
    case C::CHILD: return facts.child;
    case C::NO_CHILD: return !facts.child;
    case C::TERMINATING: return facts.terminating;
    case C::START_DEFERRED: return facts.start_deferred;
    case C::PAUSED: return facts.pending == P::PAUSE;
    case C::HELD: return facts.held || facts.pending == P::PAUSE;
    case C::STOP_OR_PAUSE_PENDING: return facts.pending == P::STOP || facts.pending == P::PAUSE;
    case C::STOP_PENDING: return facts.pending == P::STOP;
    case C::WISHED_RUNNING: return facts.wished == W::RUNNING;
    case C::WISHED_STOPPED: return facts.wished == W::STOPPED;
    case C::CLEAN_EXIT: return facts.clean_exit;
    }
    return false;
}

const ProcessTransition& find_transition(ProcessEvent event, const ProcessFacts& facts)
{
    for (const ProcessTransition& row : TABLE)
        if (row.event == event && in(row.from, facts.state) && condition_holds(row.when, facts) &&
            condition_holds(row.and_when, facts))
            return row;
    throw std::logic_error("no transition for an event");
}
