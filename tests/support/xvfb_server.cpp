#include "xvfb_server.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>

XvfbServer::XvfbServer(const QStringList& extra_arguments) : _process(std::make_unique<QProcess>())
{
    // On a busy machine the server now and then fails its own start (its keymap compiler gives
    // up): it ends before naming a display, and a second try works.
    for (int attempt = 0; attempt < 3 && _display.isEmpty(); ++attempt) {
        if (attempt > 0) {
            _process->waitForFinished(3000);
            _process = std::make_unique<QProcess>();
        }
        start(extra_arguments);
    }
}

void XvfbServer::start(const QStringList& extra_arguments)
{
    // -displayfd makes the server pick a free display and write its number to the descriptor.
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    QStringList arguments{"-displayfd", QString::number(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                          // no reset when the last client leaves: a client connecting meanwhile fails
                          "-noreset"};
    arguments += extra_arguments;
    _process->setProgram("Xvfb");
    _process->setArguments(arguments);
    const int write_fd = fds[1];
    _process->setChildProcessModifier([write_fd] { ::fcntl(write_fd, F_SETFD, 0); });
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->start();
    ::close(fds[1]);
    if (!_process->waitForStarted(5000)) {
        ::close(fds[0]);
        return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (!number.empty())
        _display = ":" + QString::fromStdString(number);
}

XvfbServer::~XvfbServer()
{
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(3000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
}
