// The transition table against the invariants, for every event in every combination of facts.

#include <string>

#include <gtest/gtest.h>

#include "supervision/process_transitions.h"

namespace {

// What the process can be in: a child lives exactly while starting, running, stopping, or in
// maintenance while it terminates; a termination is asked only of a live child, and a start is
// deferred only behind one.
bool reachable(const ProcessFacts& f)
{
    using S = ProcessState;
    if (f.state == S::STARTING || f.state == S::RUNNING || f.state == S::STOPPING) {
        if (!f.child)
            return false;
    } else if (f.state != S::MAINTENANCE && f.child) {
        return false;
    }
    if (f.terminating && !(f.state == S::STOPPING || f.state == S::MAINTENANCE))
        return false;
    if (f.state == S::STOPPING && !f.terminating)
        return false;
    if (f.state == S::MAINTENANCE && f.child && !f.terminating)
        return false;
    // Only a pause sets PAUSE, and it holds the process until the next resume.
    if (f.pending == ProcessPendingCommand::PAUSE && !f.held)
        return false;
    return !(f.start_deferred && !f.child);
}

template <class F>
void for_all_facts(F&& visit)
{
    for (ProcessState state : enum_members<ProcessState>())
        for (ProcessWishedState wished : enum_members<ProcessWishedState>())
            for (ProcessPendingCommand pending : enum_members<ProcessPendingCommand>())
                for (int bits = 0; bits < 32; ++bits) {
                    ProcessFacts facts{state,           wished,          pending,         (bits & 1) != 0,
                                       (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
                    if (!reachable(facts))
                        continue;
                    visit(facts);
                }
}

std::string describe(ProcessEvent event, const ProcessFacts& f)
{
    return "event " + std::to_string(static_cast<int>(event)) + " in " + std::string(enum_name(f.state)) + " wished " +
           std::string(enum_name(f.wished)) + " pending " + std::string(enum_name(f.pending)) +
           (f.child ? " child" : "") + (f.terminating ? " terminating" : "") + (f.start_deferred ? " deferred" : "") +
           (f.clean_exit ? " clean" : "") + (f.held ? " held" : "");
}

constexpr ProcessEvent EVENTS[]{ProcessEvent::START,         ProcessEvent::RESTART,      ProcessEvent::STOP,
                                ProcessEvent::PAUSE,         ProcessEvent::RESUME,       ProcessEvent::RESPAWN_DUE,
                                ProcessEvent::KILL_DUE,      ProcessEvent::CHILD_RUNNING, ProcessEvent::CHILD_CRASHED,
                                ProcessEvent::START_FAILED,  ProcessEvent::OTHER_ERROR,  ProcessEvent::CHILD_ENDED};

TEST(ProcessTransitions, EveryEventHasARowInEveryCase)
{
    for_all_facts([](const ProcessFacts& facts) {
        for (ProcessEvent event : EVENTS)
            EXPECT_NO_THROW(find_transition(event, facts)) << describe(event, facts);
    });
}

TEST(ProcessTransitions, RowsKeepTheInvariants)
{
    for_all_facts([](const ProcessFacts& f) {
        for (ProcessEvent event : EVENTS) {
            const ProcessTransition& row = find_transition(event, f);
            const auto does = [&](Action action) { return (row.actions & action) != 0; };
            const std::string where = describe(event, f);
            const bool child_after = f.child && event != ProcessEvent::CHILD_ENDED && event != ProcessEvent::START_FAILED;
            // One live child: a start while one lives waits for its end.
            EXPECT_FALSE(does(START_CHILD) && child_after) << where;
            // A termination once asked is carried through.
            if (f.terminating && event == ProcessEvent::KILL_DUE) {
                EXPECT_TRUE(does(KILL)) << where;
            }
            if (f.terminating && event == ProcessEvent::CHILD_RUNNING) {
                EXPECT_FALSE(does(CHANGE_STATE)) << where;
            }
            if (f.terminating && event == ProcessEvent::CHILD_CRASHED) {
                EXPECT_FALSE(does(RECORD_ERROR)) << where;
            }
            // A stop ends a live child and every respawn and retry, and never starts anything.
            if (event == ProcessEvent::STOP) {
                EXPECT_EQ(row.wished, ProcessWishedState::STOPPED) << where;
                if (f.child && !f.terminating) {
                    EXPECT_TRUE(does(TERMINATE)) << where;
                }
                EXPECT_TRUE(does(CANCEL_RESPAWN) || does(CANCEL_RETRY) || does(CANCEL_AUTOSTART) || does(TERMINATE))
                    << where;
                if (f.start_deferred && !does(TERMINATE)) {
                    EXPECT_TRUE(does(CANCEL_DEFERRED_START)) << where;
                }
                EXPECT_FALSE(does(START_CHILD) || does(DEFER_START)) << where;
            }
            // A settled stop is STOPPED: at rest it shows so at once, a child it ends shows so at its end.
            if (event == ProcessEvent::STOP && !f.child && f.state != ProcessState::INIT &&
                f.state != ProcessState::MAINTENANCE) {
                EXPECT_TRUE(f.state == ProcessState::STOPPED ||
                            (does(CHANGE_STATE) && row.to == ProcessState::STOPPED)) << where;
            }
            if (f.pending == ProcessPendingCommand::STOP && !f.start_deferred &&
                (event == ProcessEvent::CHILD_ENDED || event == ProcessEvent::START_FAILED)) {
                EXPECT_TRUE(does(CHANGE_STATE) && row.to == ProcessState::STOPPED) << where;
            }
            // An end that nobody asked for is a failure: recorded, and counted by the crash-loop guard.
            const bool asked = f.terminating || f.pending == ProcessPendingCommand::STOP ||
                               f.pending == ProcessPendingCommand::PAUSE;
            if (!asked && event == ProcessEvent::CHILD_CRASHED) {
                EXPECT_TRUE(does(RECORD_ERROR)) << where;
            }
            if (!asked && event == ProcessEvent::CHILD_ENDED) {
                EXPECT_TRUE(does(NOTE_FAILURE)) << where;
                EXPECT_TRUE(does(CHANGE_STATE) &&
                            row.to == (f.clean_exit ? ProcessState::EXITED : ProcessState::FAILED)) << where;
            }
            // Every end and failed start consumes the request it settled.
            if (event == ProcessEvent::CHILD_ENDED || event == ProcessEvent::START_FAILED) {
                EXPECT_TRUE(does(CHILD_GONE)) << where;
            }
            // A pause ends a live child, holds everything and shows MAINTENANCE.
            if (event == ProcessEvent::PAUSE) {
                EXPECT_EQ(row.pending, ProcessPendingCommand::PAUSE) << where;
                EXPECT_TRUE(does(CHANGE_STATE) && row.to == ProcessState::MAINTENANCE) << where;
                EXPECT_TRUE(does(CANCEL_DEFERRED_START)) << where;
                if (f.child && !f.terminating && (f.state == ProcessState::RUNNING || f.state == ProcessState::STARTING)) {
                    EXPECT_TRUE(does(TERMINATE)) << where;
                }
                if (!does(TERMINATE)) {
                    EXPECT_TRUE(does(CANCEL_RESPAWN)) << where;
                }
            }
            // Nothing of a pause stays pending after a resume.
            if (event == ProcessEvent::RESUME && (f.pending == ProcessPendingCommand::PAUSE ||
                                                  f.state == ProcessState::MAINTENANCE)) {
                EXPECT_NE(row.pending.value_or(f.pending), ProcessPendingCommand::PAUSE) << where;
            }
            // The end of maintenance brings back every process the operator wants running, also
            // one restarted or started meanwhile: at once, or at the end of its old child.
            if (event == ProcessEvent::RESUME && f.held && f.wished == ProcessWishedState::RUNNING) {
                if (!f.child) {
                    EXPECT_TRUE(does(START_CHILD)) << where;
                } else if (f.terminating) {
                    EXPECT_TRUE(does(DEFER_START) || does(START_CHILD) || f.start_deferred) << where;
                }
                EXPECT_NE(row.pending.value_or(f.pending), ProcessPendingCommand::STOP) << where;
            }
            // A failed start is tried again only while wished running and not paused.
            if (event == ProcessEvent::START_FAILED && does(RETRY)) {
                EXPECT_TRUE(f.wished == ProcessWishedState::RUNNING && f.pending != ProcessPendingCommand::PAUSE)
                    << where;
            }
            // A paused process is never respawned at its child's end.
            if (event == ProcessEvent::CHILD_ENDED && f.pending == ProcessPendingCommand::PAUSE && !f.start_deferred) {
                EXPECT_FALSE(does(RESPAWN) || does(START_CHILD)) << where;
            }
        }
    });
}

} // namespace
