#pragma once

#include <cstdint>

#include <QProcess>

// Every child starts in a process group of its own (its pid is the group's id), is told to die
// with the watchdog, and inherits no descriptor of the watchdog's beyond 0, 1 and 2.
void prepare_child_process(QProcess& process);

// The soft limit of open descriptors the children get instead of the watchdog's own (which is
// raised at start): the one the watchdog was started with. 0 leaves the inherited limit. Takes
// effect for the child-process objects prepared afterwards.
void set_child_descriptor_limit(std::uint64_t soft_limit);

// Sends `signal_number` to the child's whole group, and to the child itself in case it has not
// made its group yet. Nothing on Windows, where the stop ends the process tree.
void signal_child_group(qint64 pid, int signal_number);

// Kills whatever is left of the group of a child that has ended (launched background programs).
void kill_child_group_rest(qint64 pid);
