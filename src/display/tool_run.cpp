#include "display/tool_run.h"

#include <QProcess>
#include <QStringList>

#include "models/errors.h"

ToolResult run_tool(const std::string& program, const std::vector<std::string>& arguments)
{
    QStringList argument_list;
    for (const std::string& argument : arguments)
        argument_list << QString::fromStdString(argument);

    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QString::fromStdString(program), argument_list);
    if (!process.waitForStarted(-1))
        throw RuntimeError("Cannot run " + program + ": " + process.errorString().toStdString());
    process.waitForFinished(-1);

    ToolResult result;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    result.std_out = process.readAllStandardOutput().toStdString();
    result.std_err = process.readAllStandardError().toStdString();
    return result;
}
