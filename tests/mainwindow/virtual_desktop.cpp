/*
 * Drives a private X server for window tests by running command-line tools against it, each a
 * separate process with DISPLAY pointing there. The constructor brings up the server, then the
 * tray if asked for, and sets the ready flag only when both worked, so callers check that flag
 * first. Looking for windows and pressing keys rest on xdotool's exit status, while closing a
 * window uses a direct Xlib connection. Waits are done by polling from the calling thread.
 */
#include "virtual_desktop.h"

#include <thread>

#include <QElapsedTimer>

#include <X11/Xlib.h>

namespace {

QProcessEnvironment with_display(const QString& display)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    return environment;
}

// A tool that cannot start, crashes or runs longer than 20 seconds gives -1; without a finished
// run, output keeps its old content.
int run_tool(const QString& program, const QStringList& arguments, const QString& display, QString* output)
{
    QProcess process;
    process.setProcessEnvironment(with_display(display));
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(3000);
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Without -noreset the server resets whenever its last client leaves, and a connection made
// during the reset fails.
VirtualDesktop::VirtualDesktop(Tray tray, const QStringList& server_arguments)
    : _server(QStringList{"-noreset"} + server_arguments)
{
    if (_server.display().isEmpty())
        return;
    if (tray == Tray::TRAYER && !start_tray())
        return;
    _ready = true;
}

bool VirtualDesktop::start_tray()
{
    _tray = std::make_unique<QProcess>();
    _tray->setProcessEnvironment(with_display(display()));
    _tray->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _tray->start("trayer",
                 {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--heighttype",
                  "pixel", "--height", "32"});
    if (!_tray->waitForStarted(5000))
        return false;
    // The tray is there once its panel window is.
    QElapsedTimer clock;
    clock.start();
    while (xdotool({"search", "--onlyvisible", "--class", "trayer"}) != 0) {
        // A tray that exits early ends the wait at once instead of using up the 20 seconds.
        if (clock.elapsed() > 20000 || _tray->state() == QProcess::NotRunning)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

VirtualDesktop::~VirtualDesktop()
{
    // The tray is stopped here, in the destructor's body, because the server member is destroyed
    // only afterwards. Killing is kept for a tray that ignores the polite request for three
    // seconds.
    if (_tray && _tray->state() != QProcess::NotRunning) {
        _tray->terminate();
        if (!_tray->waitForFinished(3000)) {
            _tray->kill();
            _tray->waitForFinished(3000);
        }
    }
}

QProcessEnvironment VirtualDesktop::environment() const
{
    auto environment = with_display(display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return environment;
}

int VirtualDesktop::xdotool(const QStringList& arguments, QString* output) const
{
    return run_tool("xdotool", arguments, display(), output);
}

bool VirtualDesktop::key(const QString& keys) const
{
    return xdotool({"key", keys}) == 0;
}

// xdotool takes the name as a regular expression that may match part of a title. Escaping and
// anchoring make it exact: "v5.2" becomes "^v5\.2$", which matches neither "v5x2" nor "v5.2.2".
QString VirtualDesktop::title_pattern(const QString& title)
{
    QString pattern = "^";
    for (const QChar c : title) {
        if (QStringLiteral(".[]()*+?{}|^$\\").contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return pattern + "$";
}

bool VirtualDesktop::window_visible(const QString& title) const
{
    return xdotool({"search", "--onlyvisible", "--name", title_pattern(title)}) == 0;
}

bool VirtualDesktop::close_window(const QString& title) const
{
    QString found;
    // With --sync xdotool waits for a matching window to appear, bounded by the 20 seconds of
    // run_tool.
    if (xdotool({"search", "--sync", "--onlyvisible", "--name", title_pattern(title)}, &found) != 0)
        return false;
    Display* connection = XOpenDisplay(display().toUtf8().constData());
    if (!connection)
        return false;
    for (const QString& id : found.split('\n', Qt::SkipEmptyParts)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = id.toULong();
        event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
        // Xlib takes format 32 data as longs, even where a long has 64 bits.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(connection, event.xclient.window, False, NoEventMask, &event);
    }
    // Returns once the server has processed the requests. The window may still be open then, so
    // true means asked, not closed.
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

bool VirtualDesktop::wait_window_visible(const QString& title, bool visible, std::chrono::milliseconds timeout) const
{
    QElapsedTimer clock;
    clock.start();
    // The window is looked for before the clock is read, so even a zero timeout gets one look.
    while (window_visible(title) != visible) {
        if (clock.elapsed() > timeout.count())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool VirtualDesktop::screenshot(const QString& path) const
{
    return run_tool("import", {"-window", "root", path}, display(), nullptr) == 0;
}
