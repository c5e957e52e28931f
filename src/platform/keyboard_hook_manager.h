#pragma once

#include <memory>

#include <QString>
#include <QStringList>
#include <QThread>

// Global hotkey capture: a thread that observes the key presses of the whole desktop session,
// whichever application has the focus, and emits key_pressed for the keys named in the hotkey
// list. Keys are only observed, never grabbed. One implementation per system: on Windows the keys
// are system hotkeys registered by start() on the calling (main) thread, no thread runs, and a
// key another program holds is logged as a warning and left out.
class KeyboardHookManager : public QThread {
    Q_OBJECT

public:
    static constexpr int STOP_WAIT_MS = 1000;

    // Connects to the desktop's display and prepares the capture; nothing is captured yet.
    // Throws RuntimeError when no display can be reached or it cannot report key presses.
    explicit KeyboardHookManager(const QStringList& hotkeys, QObject* parent = nullptr);
    ~KeyboardHookManager() override;

    // Starts the capture thread.
    void start();
    // Ends the capture; returns once the capture thread has ended, or after STOP_WAIT_MS at the
    // latest. Calling it again, or before start, does nothing more.
    void stop();

    const QStringList& hotkeys() const { return _hotkeys; }

Q_SIGNALS:
    // Emitted on the capture thread; receivers on the main thread get it queued.
    void key_pressed(const QString& name);

protected:
    void run() override;

public:
    // The system's side of the capture (connections, context, the handler's state).
    struct State;

private:
    QStringList _hotkeys;
    std::unique_ptr<State> _state;
};
