#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The environment for running the watchdog without a display: the offscreen platform, and no
// session bus that Qt would start and leave running.
QProcessEnvironment headless_environment();

// The environment of a machine where no display can be opened: no X or Wayland display and no
// platform chosen for Qt.
QProcessEnvironment no_display_environment();

// The environment for running the watchdog on the X server `display` (xcb), without a session
// bus.
QProcessEnvironment x_display_environment(const QString& display);

// A TCP port nothing listens on at the moment (IPv4, every interface), and never one this
// process was handed before: two calls in a row may otherwise get the same free port.
int free_port();

// Where `lines` do not all stand in `log` in this order: the first one missing, or empty.
QString first_line_out_of_order(const QString& log, const QStringList& lines);
