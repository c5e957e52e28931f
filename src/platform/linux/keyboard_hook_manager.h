#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <QString>

#include "platform/keyboard_hook_manager.h"

struct _XDisplay;

// The X11 side of the hotkey capture: the RECORD extension reports the key, button and pointer
// events of every client of the server. Both connections go to the display DISPLAY names.
struct KeyboardHookManager::State {
    explicit State(KeyboardHookManager& owner) : _owner(owner) {}

    // Intercept handler, on the capture thread: names each KeyPress and emits the hotkeys.
    // `data` holds the intercepted wire data of one reply.
    void _process_x11_events(int category, bool client_swapped, const unsigned char* data, std::size_t size);

    KeyboardHookManager& _owner;
    // Used only to create, enable and free the record context; blocked while recording.
    _XDisplay* _rec_display = nullptr;
    // Keysym look-ups (capture thread) and the disable (main thread), always under _lock.
    _XDisplay* _loc_display = nullptr;
    unsigned long ctx = 0; // the record context

    std::mutex _lock;
    std::condition_variable _changed;
    bool _started = false;
    bool _stop_requested = false;
    bool _recording = false; // the server has begun to send recorded data
    bool _finished = false;  // the record loop has returned (or never ran)
};

// The key name of a keysym: the first name of the keysym table (in character-code order, so
// F11 rather than L1, Next rather than Page_Down) with that value, without its "XK_" prefix;
// "[<value>]" for a value the table does not hold ("[0]" for a key without a keysym).
QString _lookup_keysym(unsigned long keysym);
