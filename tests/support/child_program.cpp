/*
 * Runs a child through QProcess without needing an event loop: the wait methods block in slices of
 * at most 50 ms and move what has arrived into _out and _err. Both texts only grow, so a wait also
 * finds output that came before it began. Call start first, because the waits give up as soon as
 * no process is running.
 */
#include "child_program.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

ChildProgram::ChildProgram(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment, const QString& working_directory)
    : _process(std::make_unique<QProcess>())
{
    _process->setProgram(program);
    _process->setArguments(arguments);
    _process->setProcessEnvironment(environment);
    if (!working_directory.isEmpty())
        _process->setWorkingDirectory(working_directory);
}

ChildProgram::~ChildProgram()
{
    // Kills a child that is still running and waits up to 5 s for its end, so that a test which
    // fails early leaves none behind.
    if (_process->state() != QProcess::NotRunning) {
        _process->kill();
        _process->waitForFinished(5000);
    }
}

void ChildProgram::start()
{
    _process->start();
    // The outcome is not returned; running() tells whether the child came up.
    _process->waitForStarted(10000);
}

void ChildProgram::collect()
{
    _out += QString::fromUtf8(_process->readAllStandardOutput());
    _err += QString::fromUtf8(_process->readAllStandardError());
}

bool ChildProgram::wait_finished(std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (_process->state() != QProcess::NotRunning) {
        if (clock.elapsed() > timeout.count())
            return false;
        _process->waitForFinished(50);
        collect();
    }
    // Fetches what the child wrote just before its end, also when it had already ended on entry.
    collect();
    return true;
}

bool ChildProgram::wait_for(const QString& text, bool from_stderr, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Collecting comes before the check for the end, so a text printed right before the child
        // exits is still found.
        collect();
        if ((from_stderr ? _err : _out).contains(text))
            return true;
        if (_process->state() == QProcess::NotRunning || clock.elapsed() > timeout.count())
            return false;
        _process->waitForReadyRead(50);
    }
}

bool ChildProgram::wait_for_stderr(const QString& text, std::chrono::milliseconds timeout)
{
    return wait_for(text, true, timeout);
}

bool ChildProgram::wait_for_stderr_count(const QString& text, int count, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        collect();
        // Counts occurrences and not lines: a line that holds the text twice counts as two.
        if (_err.count(text) >= count)
            return true;
        if (_process->state() == QProcess::NotRunning || clock.elapsed() > timeout.count())
            return false;
        _process->waitForReadyRead(50);
    }
}

bool ChildProgram::wait_for_stdout(const QString& text, std::chrono::milliseconds timeout)
{
    return wait_for(text, false, timeout);
}

void ChildProgram::send_signal(int signal_number)
{
    // Once the child is reaped its pid reads 0, and kill(0, ...) would signal the test's own group.
    const auto pid = static_cast<pid_t>(_process->processId());
    if (pid > 0)
        ::kill(pid, signal_number);
}

int ChildProgram::exit_code() const
{
    // A child ended by a signal has no exit code of its own and gives -1.
    return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
}

bool ChildProgram::running() const
{
    return _process->state() != QProcess::NotRunning;
}

qint64 ChildProgram::pid() const
{
    return _process->processId();
}

QString ChildProgram::std_out()
{
    collect();
    return _out;
}

QString ChildProgram::std_err()
{
    collect();
    return _err;
}
