#include "platform/signal_quit.h"

#include <atomic>
#include <csignal>

#include <QMetaObject>

namespace {

std::atomic<SignalQuit*> instance{nullptr};

// The C runtime calls this on a thread of the console's control handler, not in an interrupted
// thread: queueing the request to the main thread is safe here.
extern "C" void on_quit_signal(int signal)
{
    // A handler installed with signal() is reset to the default before it is called.
    std::signal(signal, on_quit_signal);
    if (SignalQuit* receiver = instance.load())
        QMetaObject::invokeMethod(receiver, [receiver] { receiver->_on_readable(); }, Qt::QueuedConnection);
}

} // namespace

SignalQuit::SignalQuit(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), _on_signal(std::move(on_signal))
{
    instance.store(this);
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGBREAK, on_quit_signal);
}

SignalQuit::~SignalQuit()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGBREAK, SIG_DFL);
    instance.store(nullptr);
}

void SignalQuit::_on_readable()
{
    _on_signal();
}
