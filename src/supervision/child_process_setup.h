#pragma once

#include <QProcess>

// Every child starts in a process group of its own (its pid is the group's id), is told to die
// with the watchdog, and inherits no descriptor of the watchdog's beyond 0, 1 and 2.
void prepare_child_process(QProcess& process);

// Sends `signal_number` to the child's whole group, and to the child itself in case it has not
// made its group yet. Nothing on Windows, where the stop ends the process tree.
void signal_child_group(qint64 pid, int signal_number);

// Kills whatever is left of the group of a child that has ended (launched background programs).
void kill_child_group_rest(qint64 pid);
