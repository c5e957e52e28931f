#pragma once

#include <QProcessEnvironment>
#include <QtGlobal>

// What the benchmarks that run the real binary share.

// A TCP port on loopback that nothing listens on at the moment.
int free_port();

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM, ...), 0 when it cannot be read.
long proc_status_kib(qint64 pid, const char* field);

// The environment for the watchdog without a display: Qt's offscreen platform, no session bus.
QProcessEnvironment headless_environment();
