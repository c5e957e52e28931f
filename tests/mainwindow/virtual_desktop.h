#pragma once

#include <chrono>
#include <memory>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "xvfb_server.h"

// A private X desktop for tests: an Xvfb server, optionally with trayer as the system tray;
// keys are pressed and windows looked for with xdotool, like a person at the machine would.
class VirtualDesktop {
public:
    enum class Tray { NONE, TRAYER };

    explicit VirtualDesktop(Tray tray, const QStringList& server_arguments = {});
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    // Starts trayer as the system tray and waits for its panel; false when it did not come up.
    bool start_tray();

    // The server (and the tray, when asked for) is up.
    bool ready() const { return _ready; }
    const QString& display() const { return _server.display(); }
    // The system environment with this display, the xcb platform and no session bus.
    QProcessEnvironment environment() const;

    // Runs xdotool; its exit status, or -1 when it did not end in time.
    int xdotool(const QStringList& arguments, QString* output = nullptr) const;
    // Presses and releases keys in xdotool's notation ("F11", "shift+F10").
    bool key(const QString& keys) const;
    // Whether a viewable window has exactly this title.
    bool window_visible(const QString& title) const;
    // Waits until window_visible(title) == visible; false on timeout.
    bool wait_window_visible(const QString& title, bool visible,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Asks the window with exactly this title to close, as a window manager's close button does
    // (WM_DELETE_WINDOW); works without the XTEST extension, which a server without RECORD lacks.
    bool close_window(const QString& title) const;
    // Writes a PNG of the whole screen.
    bool screenshot(const QString& path) const;

private:
    static QString title_pattern(const QString& title);

    XvfbServer _server;
    std::unique_ptr<QProcess> _tray;
    bool _ready = false;
};
