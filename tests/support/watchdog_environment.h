#pragma once

#include <QProcessEnvironment>

// The environment for running the watchdog without a display: the offscreen platform, and no
// session bus that Qt would start and leave running.
QProcessEnvironment headless_environment();

// The environment of a machine where no display can be opened: no X or Wayland display and no
// platform chosen for Qt.
QProcessEnvironment no_display_environment();

// A TCP port nothing listens on at the moment (IPv4, every interface).
int free_port();
