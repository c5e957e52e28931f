/*
 * Observes the key presses of a whole X display through the RECORD extension and emits key_pressed
 * for names in the hotkey list. Two connections are used: run() blocks in the record loop on one,
 * while keyboard mapping look-ups and the request that ends the loop go over the other.
 * Intercepted data passes through intercept to State::_process_x11_events, which turns keycodes
 * into names. The lock and condition in State carry the started, recording, stop-requested and
 * finished flags between the threads. An object captures at most once: after stop() it cannot be
 * started again.
 */
#include "platform/linux/keyboard_hook_manager.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <QDeadlineTimer>

#include "models/errors.h"

namespace {

constexpr std::size_t WIRE_EVENT_SIZE = 32; // every core event on the wire
constexpr unsigned char FIRST_EVENT_CODE = 2; // 0 is an error, 1 a reply

struct KeysymName {
    std::string_view name; // without "XK_"
    KeySym value;
};

// Builds the text and the constant from one token, so they cannot drift apart: KEY(Return) gives
// "Return" and XK_Return.
#define KEY(name) KeysymName{#name, XK_##name}

// The keysym table: miscellany (function, cursor, modifier and keypad keys), the XKB keys and
// Latin-1, with the X11 names and values.
constexpr KeysymName KEYSYM_TABLE[] = {
    KEY(BackSpace), KEY(Tab), KEY(Linefeed), KEY(Clear), KEY(Return), KEY(Pause), KEY(Scroll_Lock),
    KEY(Sys_Req), KEY(Escape), KEY(Delete), KEY(Multi_key), KEY(Codeinput), KEY(SingleCandidate),
    KEY(MultipleCandidate), KEY(PreviousCandidate), KEY(Kanji), KEY(Muhenkan), KEY(Henkan_Mode), KEY(Henkan),
    KEY(Romaji), KEY(Hiragana), KEY(Katakana), KEY(Hiragana_Katakana), KEY(Zenkaku), KEY(Hankaku),
    KEY(Zenkaku_Hankaku), KEY(Touroku), KEY(Massyo), KEY(Kana_Lock), KEY(Kana_Shift), KEY(Eisu_Shift),
    KEY(Eisu_toggle), KEY(Kanji_Bangou), KEY(Zen_Koho), KEY(Mae_Koho), KEY(Home), KEY(Left), KEY(Up),
    KEY(Right), KEY(Down), KEY(Prior), KEY(Page_Up), KEY(Next), KEY(Page_Down), KEY(End), KEY(Begin),
    KEY(Select), KEY(Print), KEY(Execute), KEY(Insert), KEY(Undo), KEY(Redo), KEY(Menu), KEY(Find), KEY(Cancel),
    KEY(Help), KEY(Break), KEY(Mode_switch), KEY(script_switch), KEY(Num_Lock), KEY(KP_Space), KEY(KP_Tab),
    KEY(KP_Enter), KEY(KP_F1), KEY(KP_F2), KEY(KP_F3), KEY(KP_F4), KEY(KP_Home), KEY(KP_Left), KEY(KP_Up),
    KEY(KP_Right), KEY(KP_Down), KEY(KP_Prior), KEY(KP_Page_Up), KEY(KP_Next), KEY(KP_Page_Down), KEY(KP_End),
    KEY(KP_Begin), KEY(KP_Insert), KEY(KP_Delete), KEY(KP_Equal), KEY(KP_Multiply), KEY(KP_Add),
    KEY(KP_Separator), KEY(KP_Subtract), KEY(KP_Decimal), KEY(KP_Divide), KEY(KP_0), KEY(KP_1), KEY(KP_2),
    KEY(KP_3), KEY(KP_4), KEY(KP_5), KEY(KP_6), KEY(KP_7), KEY(KP_8), KEY(KP_9), KEY(F1), KEY(F2), KEY(F3),
    KEY(F4), KEY(F5), KEY(F6), KEY(F7), KEY(F8), KEY(F9), KEY(F10), KEY(F11), KEY(L1), KEY(F12), KEY(L2),
    KEY(F13), KEY(L3), KEY(F14), KEY(L4), KEY(F15), KEY(L5), KEY(F16), KEY(L6), KEY(F17), KEY(L7), KEY(F18),
    KEY(L8), KEY(F19), KEY(L9), KEY(F20), KEY(L10), KEY(F21), KEY(R1), KEY(F22), KEY(R2), KEY(F23), KEY(R3),
    KEY(F24), KEY(R4), KEY(F25), KEY(R5), KEY(F26), KEY(R6), KEY(F27), KEY(R7), KEY(F28), KEY(R8), KEY(F29),
    KEY(R9), KEY(F30), KEY(R10), KEY(F31), KEY(R11), KEY(F32), KEY(R12), KEY(F33), KEY(R13), KEY(F34), KEY(R14),
    KEY(F35), KEY(R15), KEY(Shift_L), KEY(Shift_R), KEY(Control_L), KEY(Control_R), KEY(Caps_Lock),
    KEY(Shift_Lock), KEY(Meta_L), KEY(Meta_R), KEY(Alt_L), KEY(Alt_R), KEY(Super_L), KEY(Super_R), KEY(Hyper_L),
    KEY(Hyper_R), KEY(ISO_Lock), KEY(ISO_Level2_Latch), KEY(ISO_Level3_Shift), KEY(ISO_Level3_Latch),
    KEY(ISO_Level3_Lock), KEY(ISO_Level5_Shift), KEY(ISO_Level5_Latch), KEY(ISO_Level5_Lock),
    KEY(ISO_Group_Shift), KEY(ISO_Group_Latch), KEY(ISO_Group_Lock), KEY(ISO_Next_Group),
    KEY(ISO_Next_Group_Lock), KEY(ISO_Prev_Group), KEY(ISO_Prev_Group_Lock), KEY(ISO_First_Group),
    KEY(ISO_First_Group_Lock), KEY(ISO_Last_Group), KEY(ISO_Last_Group_Lock), KEY(ISO_Left_Tab),
    KEY(ISO_Move_Line_Up), KEY(ISO_Move_Line_Down), KEY(ISO_Partial_Line_Up), KEY(ISO_Partial_Line_Down),
    KEY(ISO_Partial_Space_Left), KEY(ISO_Partial_Space_Right), KEY(ISO_Set_Margin_Left),
    KEY(ISO_Set_Margin_Right), KEY(ISO_Release_Margin_Left), KEY(ISO_Release_Margin_Right),
    KEY(ISO_Release_Both_Margins), KEY(ISO_Fast_Cursor_Left), KEY(ISO_Fast_Cursor_Right),
    KEY(ISO_Fast_Cursor_Up), KEY(ISO_Fast_Cursor_Down), KEY(ISO_Continuous_Underline),
    KEY(ISO_Discontinuous_Underline), KEY(ISO_Emphasize), KEY(ISO_Center_Object), KEY(ISO_Enter),
    KEY(dead_grave), KEY(dead_acute), KEY(dead_circumflex), KEY(dead_tilde), KEY(dead_perispomeni),
    KEY(dead_macron), KEY(dead_breve), KEY(dead_abovedot), KEY(dead_diaeresis), KEY(dead_abovering),
    KEY(dead_doubleacute), KEY(dead_caron), KEY(dead_cedilla), KEY(dead_ogonek), KEY(dead_iota),
    KEY(dead_voiced_sound), KEY(dead_semivoiced_sound), KEY(dead_belowdot), KEY(dead_hook), KEY(dead_horn),
    KEY(dead_stroke), KEY(dead_abovecomma), KEY(dead_psili), KEY(dead_abovereversedcomma), KEY(dead_dasia),
    KEY(dead_doublegrave), KEY(dead_belowring), KEY(dead_belowmacron), KEY(dead_belowcircumflex),
    KEY(dead_belowtilde), KEY(dead_belowbreve), KEY(dead_belowdiaeresis), KEY(dead_invertedbreve),
    KEY(dead_belowcomma), KEY(dead_currency), KEY(dead_lowline), KEY(dead_aboveverticalline),
    KEY(dead_belowverticalline), KEY(dead_longsolidusoverlay), KEY(dead_a), KEY(dead_A), KEY(dead_e),
    KEY(dead_E), KEY(dead_i), KEY(dead_I), KEY(dead_o), KEY(dead_O), KEY(dead_u), KEY(dead_U),
    KEY(dead_small_schwa), KEY(dead_capital_schwa), KEY(dead_greek), KEY(First_Virtual_Screen),
    KEY(Prev_Virtual_Screen), KEY(Next_Virtual_Screen), KEY(Last_Virtual_Screen), KEY(Terminate_Server),
    KEY(AccessX_Enable), KEY(AccessX_Feedback_Enable), KEY(RepeatKeys_Enable), KEY(SlowKeys_Enable),
    KEY(BounceKeys_Enable), KEY(StickyKeys_Enable), KEY(MouseKeys_Enable), KEY(MouseKeys_Accel_Enable),
    KEY(Overlay1_Enable), KEY(Overlay2_Enable), KEY(AudibleBell_Enable), KEY(Pointer_Left), KEY(Pointer_Right),
    KEY(Pointer_Up), KEY(Pointer_Down), KEY(Pointer_UpLeft), KEY(Pointer_UpRight), KEY(Pointer_DownLeft),
    KEY(Pointer_DownRight), KEY(Pointer_Button_Dflt), KEY(Pointer_Button1), KEY(Pointer_Button2),
    KEY(Pointer_Button3), KEY(Pointer_Button4), KEY(Pointer_Button5), KEY(Pointer_DblClick_Dflt),
    KEY(Pointer_DblClick1), KEY(Pointer_DblClick2), KEY(Pointer_DblClick3), KEY(Pointer_DblClick4),
    KEY(Pointer_DblClick5), KEY(Pointer_Drag_Dflt), KEY(Pointer_Drag1), KEY(Pointer_Drag2), KEY(Pointer_Drag3),
    KEY(Pointer_Drag4), KEY(Pointer_Drag5), KEY(Pointer_EnableKeys), KEY(Pointer_Accelerate),
    KEY(Pointer_DfltBtnNext), KEY(Pointer_DfltBtnPrev), KEY(ch), KEY(Ch), KEY(CH), KEY(c_h), KEY(C_h), KEY(C_H),
    KEY(space), KEY(exclam), KEY(quotedbl), KEY(numbersign), KEY(dollar), KEY(percent), KEY(ampersand),
    KEY(apostrophe), KEY(quoteright), KEY(parenleft), KEY(parenright), KEY(asterisk), KEY(plus), KEY(comma),
    KEY(minus), KEY(period), KEY(slash), KEY(0), KEY(1), KEY(2), KEY(3), KEY(4), KEY(5), KEY(6), KEY(7), KEY(8),
    KEY(9), KEY(colon), KEY(semicolon), KEY(less), KEY(equal), KEY(greater), KEY(question), KEY(at), KEY(A),
    KEY(B), KEY(C), KEY(D), KEY(E), KEY(F), KEY(G), KEY(H), KEY(I), KEY(J), KEY(K), KEY(L), KEY(M), KEY(N),
    KEY(O), KEY(P), KEY(Q), KEY(R), KEY(S), KEY(T), KEY(U), KEY(V), KEY(W), KEY(X), KEY(Y), KEY(Z),
    KEY(bracketleft), KEY(backslash), KEY(bracketright), KEY(asciicircum), KEY(underscore), KEY(grave),
    KEY(quoteleft), KEY(a), KEY(b), KEY(c), KEY(d), KEY(e), KEY(f), KEY(g), KEY(h), KEY(i), KEY(j), KEY(k),
    KEY(l), KEY(m), KEY(n), KEY(o), KEY(p), KEY(q), KEY(r), KEY(s), KEY(t), KEY(u), KEY(v), KEY(w), KEY(x),
    KEY(y), KEY(z), KEY(braceleft), KEY(bar), KEY(braceright), KEY(asciitilde), KEY(nobreakspace),
    KEY(exclamdown), KEY(cent), KEY(sterling), KEY(currency), KEY(yen), KEY(brokenbar), KEY(section),
    KEY(diaeresis), KEY(copyright), KEY(ordfeminine), KEY(guillemotleft), KEY(notsign), KEY(hyphen),
    KEY(registered), KEY(macron), KEY(degree), KEY(plusminus), KEY(twosuperior), KEY(threesuperior), KEY(acute),
    KEY(mu), KEY(paragraph), KEY(periodcentered), KEY(cedilla), KEY(onesuperior), KEY(masculine),
    KEY(guillemotright), KEY(onequarter), KEY(onehalf), KEY(threequarters), KEY(questiondown), KEY(Agrave),
    KEY(Aacute), KEY(Acircumflex), KEY(Atilde), KEY(Adiaeresis), KEY(Aring), KEY(AE), KEY(Ccedilla),
    KEY(Egrave), KEY(Eacute), KEY(Ecircumflex), KEY(Ediaeresis), KEY(Igrave), KEY(Iacute), KEY(Icircumflex),
    KEY(Idiaeresis), KEY(ETH), KEY(Eth), KEY(Ntilde), KEY(Ograve), KEY(Oacute), KEY(Ocircumflex), KEY(Otilde),
    KEY(Odiaeresis), KEY(multiply), KEY(Oslash), KEY(Ooblique), KEY(Ugrave), KEY(Uacute), KEY(Ucircumflex),
    KEY(Udiaeresis), KEY(Yacute), KEY(THORN), KEY(Thorn), KEY(ssharp), KEY(agrave), KEY(aacute),
    KEY(acircumflex), KEY(atilde), KEY(adiaeresis), KEY(aring), KEY(ae), KEY(ccedilla), KEY(egrave),
    KEY(eacute), KEY(ecircumflex), KEY(ediaeresis), KEY(igrave), KEY(iacute), KEY(icircumflex), KEY(idiaeresis),
    KEY(eth), KEY(ntilde), KEY(ograve), KEY(oacute), KEY(ocircumflex), KEY(otilde), KEY(odiaeresis),
    KEY(division), KEY(oslash), KEY(ooblique), KEY(ugrave), KEY(uacute), KEY(ucircumflex), KEY(udiaeresis),
    KEY(yacute), KEY(thorn), KEY(ydiaeresis),
};

#undef KEY

// Value -> name, where among names of one value the first in character-code order wins.
const std::unordered_map<KeySym, std::string_view>& names_by_value()
{
    // Built on the first call and then only read; the initialisation of a function-local static is
    // thread-safe. The views point to string literals, so they stay valid after the sorted copy is
    // gone.
    static const auto table = [] {
        std::vector<KeysymName> sorted(std::begin(KEYSYM_TABLE), std::end(KEYSYM_TABLE));
        // The order decides which alias is reported: "Page_Up" sorts before "Prior" and wins, but
        // "Next" sorts before "Page_Down". A hotkey list has to use the winning name, since the
        // other one is never produced.
        std::sort(sorted.begin(), sorted.end(),
                  [](const KeysymName& a, const KeysymName& b) { return a.name < b.name; });
        std::unordered_map<KeySym, std::string_view> names;
        for (const auto& entry : sorted)
            names.emplace(entry.value, entry.name); // keeps the first
        return names;
    }();
    return table;
}

// Plain function for the C interface of the record library, called on the capture thread for each
// piece of data. The closure is the State pointer that run() passed when enabling the context.
void intercept(XPointer closure, XRecordInterceptData* data)
{
    auto* state = reinterpret_cast<KeyboardHookManager::State*>(closure);
    // The library counts the data in units of four bytes, so a length of 8 means 32 bytes, one
    // event.
    state->_process_x11_events(data->category, data->client_swapped != 0, data->data,
                               static_cast<std::size_t>(data->data_len) * 4);
    // Each intercepted block belongs to the callback and has to be released here, after the
    // handler has finished reading it.
    XRecordFreeData(data);
}

// With a null argument Xlib reports the name it would use by default, taken from DISPLAY; the
// result serves only the error messages.
std::string display_name()
{
    const char* name = XDisplayName(nullptr);
    return name ? name : "";
}

// Never returns null: a failed connection becomes an exception, which the constructor's catch
// block uses to close a connection opened before.
Display* open_display()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const std::string name = display_name();
        if (name.empty())
            throw RuntimeError("Bad display name \"\": DISPLAY is not set");
        throw RuntimeError("Can't connect to display \"" + name + "\"");
    }
    return display;
}

} // namespace

// Gives the name that hotkeys are compared with. A keysym outside the table becomes its decimal
// number in brackets, so 1729 yields "[1729]" and can still be listed as a hotkey in that form.
QString _lookup_keysym(unsigned long keysym)
{
    const auto& names = names_by_value();
    if (const auto found = names.find(keysym); found != names.end())
        return QString::fromLatin1(found->second.data(), static_cast<qsizetype>(found->second.size()));
    return QStringLiteral("[%1]").arg(keysym);
}

// Runs on the capture thread, inside the blocking record loop. It takes the lock only briefly, for
// the recording flag and for each mapping request, because stop() needs the same lock.
void KeyboardHookManager::State::_process_x11_events(int category, bool client_swapped, const unsigned char* data,
                                                     std::size_t size)
{
    // This message tells that the server has begun recording. stop() waits for the flag, since
    // only from then on can a disable request take effect.
    if (category == XRecordStartOfData) {
        std::lock_guard guard(_lock);
        _recording = true;
        _changed.notify_all();
        return;
    }
    // Leaves out the remaining categories, such as the end-of-data notice, and data of clients
    // with the opposite byte order.
    if (category != XRecordFromServer || client_swapped)
        return;
    // The size is tested first, so an empty block is never read.
    if (size == 0 || data[0] < FIRST_EVENT_CODE)
        return;
    // Pointer motion arrives here too: everything but a key press is dropped before any look-up.
    for (std::size_t at = 0; at + WIRE_EVENT_SIZE <= size; at += WIRE_EVENT_SIZE) {
        if (data[at] != KeyPress)
            continue;
        // In a key event the byte after the event code holds the keycode.
        const auto keycode = static_cast<KeyCode>(data[at + 1]);
        KeySym keysym = NoSymbol;
        {
            // The lookup connection is shared with stop(), which sends its disable request over it
            // under this lock.
            std::lock_guard guard(_lock);
            int per_keycode = 0;
            if (KeySym* mapping = XGetKeyboardMapping(_loc_display, keycode, 1, &per_keycode)) {
                // The first entry is the symbol without modifiers, so Shift does not change the
                // name: on a Latin layout the A key is always "a", never "A". Without an entry the
                // keysym stays NoSymbol, which is looked up as "[0]".
                if (per_keycode > 0)
                    keysym = mapping[0];
                XFree(mapping);
            }
        }
        // From here on the lock is released, so a receiver that runs directly on this thread does
        // not hold up others waiting for it.
        const QString name = _lookup_keysym(keysym);
        if (_owner._hotkeys.contains(name))
            Q_EMIT _owner.key_pressed(name);
    }
}

KeyboardHookManager::KeyboardHookManager(const QStringList& hotkeys, QObject* parent)
    : QThread(parent), _hotkeys(hotkeys), _state(std::make_unique<State>(*this))
{
    // The lookup connection is also guarded by a lock; this makes Xlib itself safe as well.
    XInitThreads();
    // A constructor that throws never reaches the destructor, so the catch block closes whichever
    // connections were opened before passing the error on.
    try {
        // Enabling a context keeps its connection busy until the recording ends, so look-ups and
        // the disable request need a second one.
        _state->_loc_display = open_display();
        _state->_rec_display = open_display();
        int opcode = 0;
        int first_event = 0;
        int first_error = 0;
        // The three numbers are outputs the call demands; only the return value matters here.
        if (!XQueryExtension(_state->_loc_display, "RECORD", &opcode, &first_event, &first_error))
            throw RuntimeError("X11 RECORD extension not found: cannot capture keystrokes");

        XRecordRange* range = XRecordAllocRange();
        if (!range)
            throw RuntimeError("Cannot allocate an X11 record range");
        // The range runs from code 2 to 6, covering key and button presses and releases as well as
        // pointer motion; the handler picks out the key presses.
        range->device_events.first = KeyPress;
        range->device_events.last = MotionNotify;
        XRecordClientSpec clients = XRecordAllClients;
        _state->ctx = XRecordCreateContext(_state->_rec_display, 0, &clients, 1, &range, 1);
        // The range is needed only for creating the context. Freeing it before the check covers
        // the failure path too.
        XFree(range);
        if (!_state->ctx)
            throw RuntimeError("Cannot create an X11 record context");
        // The disable goes through the other connection: the context must exist on the server
        // before that connection can name it.
        XSync(_state->_rec_display, False);
    } catch (...) {
        if (_state->_rec_display)
            XCloseDisplay(_state->_rec_display);
        if (_state->_loc_display)
            XCloseDisplay(_state->_loc_display);
        throw;
    }
}

// stop() may return with the thread still running, as its wait is bounded, and returns at once
// when a stop was already requested. The second wait therefore allows another STOP_WAIT_MS before
// the thread is ended by force, so about two seconds can pass in all. For a thread that never ran
// the wait succeeds immediately.
KeyboardHookManager::~KeyboardHookManager()
{
    stop();
    if (!wait(QDeadlineTimer(STOP_WAIT_MS))) {
        // The server never ended the recording (it may be gone). A running thread must not be
        // destroyed; the connections it may hold locked are left to the end of the process.
        terminate();
        wait();
        return;
    }
    // run() frees the context before it sets this flag, so exactly one side frees it. No lock is
    // needed, as the capture thread has ended by now.
    if (!_state->_finished) // never started: the record loop did not free it
        XRecordFreeContext(_state->_rec_display, _state->ctx);
    XCloseDisplay(_state->_rec_display);
    XCloseDisplay(_state->_loc_display);
}

// Works once per object: a second call does nothing, and neither does a call after stop(). This
// matters because run() frees the record context on its way out, leaving nothing to enable again.
void KeyboardHookManager::start()
{
    {
        // Testing and setting the flag under one lock lets only one of several simultaneous calls
        // start the thread.
        std::lock_guard guard(_state->_lock);
        if (_state->_started || _state->_stop_requested)
            return;
        _state->_started = true;
    }
    QThread::start();
}

// The body of the capture thread. Whether it records or finds a stop already requested, it ends by
// freeing the context and announcing that it has finished.
void KeyboardHookManager::run()
{
    bool stop_requested = false;
    {
        std::lock_guard guard(_state->_lock);
        // A stop that arrived between start() and this point skips the recording; the finished
        // flag set below then wakes the waiting stop().
        stop_requested = _state->_stop_requested;
    }
    // Blocks, handing each intercepted piece of data to the handler, until the context is
    // disabled through the lookup connection.
    if (!stop_requested)
        XRecordEnableContext(_state->_rec_display, _state->ctx, intercept, reinterpret_cast<XPointer>(_state.get()));
    XRecordFreeContext(_state->_rec_display, _state->ctx);
    std::lock_guard guard(_state->_lock);
    // Set under the lock and followed by a notification, so a stop() still waiting for the
    // recording to begin does not sleep until its deadline.
    _state->_finished = true;
    _state->_changed.notify_all();
}

// Records the request, waits until the server can honour a disable, sends it over the lookup
// connection and then waits for the thread to end.
void KeyboardHookManager::stop()
{
    // One deadline serves both waits, so they share the time: if the recording takes 300 ms to
    // begin, 700 ms remain for the thread to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
    {
        std::unique_lock guard(_state->_lock);
        // Before a start there is nothing to end, but the flag is still set so that a later
        // start() is refused. A repeated call returns without waiting for the first one.
        if (!_state->_started || _state->_stop_requested) {
            _state->_stop_requested = true;
            return;
        }
        _state->_stop_requested = true;
        // A disable that reaches the server before the enable would be lost and the record loop
        // would block for good: wait until the server has begun recording (or the loop ended).
        _state->_changed.wait_until(guard, deadline, [this] { return _state->_recording || _state->_finished; });
        // If the deadline passed with neither flag set, no request is sent; if the loop has
        // already ended, none is needed.
        if (_state->_recording && !_state->_finished) {
            XRecordDisableContext(_state->_loc_display, _state->ctx);
            // Xlib buffers requests; without the flush the disable could stay in this process
            // while the record loop keeps blocking.
            XFlush(_state->_loc_display);
        }
    }
    // Waits with the lock released, because run() needs it to set its finished flag and could not
    // end otherwise.
    wait(QDeadlineTimer(deadline, Qt::PreciseTimer));
}
