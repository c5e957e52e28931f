#include "platform/signal_quit.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "models/errors.h"

namespace {

int pipe_fds[2] = {-1, -1};

extern "C" void on_quit_signal(int)
{
    const int saved_errno = errno;
    const char byte = 1;
    // A full pipe already holds a pending request.
    [[maybe_unused]] const auto written = ::write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

} // namespace

SignalQuit::SignalQuit(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), _on_signal(std::move(on_signal))
{
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RuntimeError("Cannot create the signal pipe");
    _notifier = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SignalQuit::_on_readable);

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalQuit::~SignalQuit()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
}

void SignalQuit::_on_readable()
{
    char buffer[64];
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
    _on_signal();
}
