// Global hotkeys of Windows: RegisterHotKey on the main thread, whose message queue then gets
// WM_HOTKEY; a native event filter turns it into key_pressed. No thread of its own: run() is
// never started.
#include "platform/keyboard_hook_manager.h"

#include <vector>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include <windows.h>

#include "platform/platform_log.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

// Connects system hotkeys with the key_pressed signal. start() registers each readable hotkey
// under a number, keeps number and text in _registered, and then installs this object as the
// application's native event filter. The filter looks up the number of an arriving WM_HOTKEY there
// and emits the matching text. stop() takes back both steps, and the destructor calls it. Both
// belong on the main thread, because Windows ties a hotkey without a window to the thread that
// registered it.
struct KeyboardHookManager::State : QAbstractNativeEventFilter {
    explicit State(KeyboardHookManager& owner) : _owner(owner) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "windows_generic_MSG" && type != "windows_dispatcher_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        // A hotkey registered without a window arrives with a null hwnd; one addressed to a window
        // is left to that window.
        if (msg->message != WM_HOTKEY || msg->hwnd)
            return false;
        for (const auto& [id, text] : _registered)
            if (WPARAM(id) == msg->wParam) {
                Q_EMIT _owner.key_pressed(text);
                // True ends the handling of the message; false lets Qt process it as usual.
                return true;
            }
        return false;
    }

    KeyboardHookManager& _owner;
    std::vector<std::pair<int, QString>> _registered;
    bool _filtering = false;
};

KeyboardHookManager::KeyboardHookManager(const QStringList& hotkeys, QObject* parent)
    : QThread(parent), _hotkeys(hotkeys), _state(std::make_unique<State>(*this))
{
}

KeyboardHookManager::~KeyboardHookManager()
{
    stop();
}

void KeyboardHookManager::start()
{
    if (_state->_filtering)
        return;
    int id = 1;
    for (const QString& text : _hotkeys) {
        if (text.isEmpty())
            continue;
        const auto hotkey = platform::windows::parse_hotkey(text.toStdString());
        if (!hotkey) {
            platform::warn("Hotkey " + text.toStdString() + " cannot be read and is not registered");
            continue;
        }
        // Another program holding the key takes nothing from the watchdog's other ways in.
        if (!platform::win32::register_hotkey(id, *hotkey)) {
            const DWORD error = ::GetLastError();
            platform::warn("Hotkey " + text.toStdString() + " is registered by another program: " +
                           platform::win32::error_text(error));
            continue;
        }
        _state->_registered.emplace_back(id++, text);
    }
    QCoreApplication::instance()->installNativeEventFilter(_state.get());
    _state->_filtering = true;
}

void KeyboardHookManager::stop()
{
    for (const auto& [id, text] : _state->_registered)
        platform::win32::unregister_hotkey(id);
    _state->_registered.clear();
    // The application object may already be gone when the destructor gets here, and then there is
    // no filter list to leave.
    if (_state->_filtering && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(_state.get());
    _state->_filtering = false;
}

void KeyboardHookManager::run() {}
