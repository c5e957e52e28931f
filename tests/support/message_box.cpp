#include "message_box.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "child_program.h"

bool dismiss_message_box(const QString& display, ChildProgram& program, std::chrono::seconds timeout)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    const QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(environment);
        xdotool.start("xdotool",
                      {"search", "--sync", "--name", "^ORVL Watchdog$", "windowfocus", "--sync", "key", "Return"});
        xdotool.waitForFinished(20000);
        if (program.wait_finished(std::chrono::seconds(3)))
            return true;
    }
    return false;
}
