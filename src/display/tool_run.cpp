#include "display/tool_run.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include "display/display_errors.h"
#include "models/errors.h"
#include "platform/system_io.h"

namespace {

// Whole seconds when the limit is whole seconds ("5 s"), else milliseconds.
std::string limit_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

} // namespace

std::string quoted_command(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string text = "'" + program;
    for (const std::string& argument : arguments)
        text += " " + argument;
    return text + "'";
}

ToolResult run_tool(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds time_limit)
{
    QStringList argument_list;
    for (const std::string& argument : arguments)
        argument_list << QString::fromStdString(argument);

    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own group: a tool that is a script, or that forks, is killed whole. It dies with the
    // thread that started it, so that a tool still hung when the program ends does not stay, and
    // it holds none of the program's sockets meanwhile (a listening port would stay taken).
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        platform::mark_descriptors_close_on_exec();
    });
    process.start(QString::fromStdString(program), argument_list);
    if (!process.waitForStarted(-1))
        throw RuntimeError("Cannot run " + program + ": " + process.errorString().toStdString());
    if (!process.waitForFinished(static_cast<int>(time_limit.count()))) {
        const auto group = static_cast<pid_t>(process.processId());
        if (group > 0)
            ::kill(-group, SIGKILL);
        process.kill();
        // SIGKILL cannot be ignored, but a tool stuck inside the kernel (a hung driver) ends only
        // when the kernel lets it: the wait is bounded too.
        process.waitForFinished(2000);
        throw ToolTimeoutError("Command " + quoted_command(program, arguments) + " did not finish within " +
                               limit_text(time_limit) + ": killed");
    }

    ToolResult result;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    result.std_out = process.readAllStandardOutput().toStdString();
    result.std_err = process.readAllStandardError().toStdString();
    return result;
}
