/*
 * Ends a child process by running taskkill on its process id, and returns what that command
 * printed, without blank lines.
 */
#include "platform/child_stop.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

namespace platform {

std::vector<std::string> terminate_child(QProcess& child)
{
    const auto command = windows::taskkill_command(win32::system_directory(), child.processId());
    QStringList arguments;
    for (const auto& argument : command.arguments)
        arguments << QString::fromStdString(argument);
    QProcess taskkill;
    // Error output is merged in, so failure messages reach the returned lines too.
    taskkill.setProcessChannelMode(QProcess::MergedChannels);
    taskkill.start(QString::fromStdString(command.program), arguments);
    // -1 sets no time limit: the calling thread blocks until taskkill ends.
    taskkill.waitForFinished(-1);
    std::vector<std::string> lines;
    // Trimming also removes the '\r' that splitting at '\n' leaves.
    for (const QString& line : QString::fromLocal8Bit(taskkill.readAll()).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            lines.push_back(line.trimmed().toStdString());
    return lines;
}

} // namespace platform
