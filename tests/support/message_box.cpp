/*
 * Drives the X display through xdotool child processes, each started with the caller's display set
 * in a copy of this process's environment. One function only watches for the window by its exact
 * title; the other sends it Return, round after round, until the program ends or time is up.
 */
#include "message_box.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "child_program.h"

namespace {

QProcessEnvironment on_display(const QString& display)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    return environment;
}

} // namespace

bool wait_for_message_box(const QString& display, std::chrono::seconds timeout)
{
    QProcess search;
    search.setProcessEnvironment(on_display(display));
    search.start("xdotool", {"search", "--sync", "--name", "^ORVL Watchdog$"});
    // With --sync the search blocks until a window matches, so this time-out is what bounds it.
    if (!search.waitForFinished(static_cast<int>(std::chrono::milliseconds(timeout).count()))) {
        search.kill();
        search.waitForFinished();
        return false;
    }
    return search.exitStatus() == QProcess::NormalExit && search.exitCode() == 0;
}

bool dismiss_message_box(const QString& display, ChildProgram& program, std::chrono::seconds timeout)
{
    const auto environment = on_display(display);
    const QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(environment);
        xdotool.start("xdotool",
                      {"search", "--sync", "--name", "^ORVL Watchdog$", "windowfocus", "--sync", "key", "Return"});
        // Its result is not used: only the program's end counts as success.
        xdotool.waitForFinished(20000);
        if (program.wait_finished(std::chrono::seconds(3)))
            return true;
    }
    return false;
}
