#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include "config/config_records.h"
#include "models/enums.h"

class LoggerProxy;
class QAbstractNativeEventFilter;
class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class RequestDispatcher;

namespace spdlog {
class logger;
}

// The operator's window: a small always-on-top dialog with the live log and three buttons, and
// the tray icon whose menu shows or hides it. Hidden at start; closing it only hides it.
class MainWindow : public QDialog {
    Q_OBJECT

public:
    static constexpr int TRAY_CREATION_INTERVAL_MS = 500;
    // Where no notification tells that a system tray appeared, the tray is looked for again
    // after twice the previous wait, and no more once the wait would exceed this: the answer of
    // those platforms does not change during a run, and an idle watchdog must not wake up.
    static constexpr int TRAY_RETRY_LIMIT_MS = 8000;
    // While the window is shown, lines arriving within this time reach the pane together; while
    // it is hidden they wait (at most max_history of them) until it is shown. A chatty child
    // must not pay for a text layout per line.
    static constexpr int LOG_BATCH_INTERVAL_MS = 50;
    // The pane shows at most this many characters of one line, then a mark: a child writing
    // without line ends produces lines of 64 KiB, whose layout would stall the event loop.
    static constexpr qsizetype DISPLAY_LINE_LIMIT = 4096;
    static constexpr const char* CUT_MARK = " [...]";
    // One batch puts at most this many characters into the pane; the rest follows with the next.
    static constexpr qsizetype BATCH_CHARACTERS = 256 * 1024;
    // Waiting lines beyond this many characters are dropped, oldest first.
    static constexpr qsizetype PENDING_CHARACTERS = 4 * 1024 * 1024;
    static constexpr const char* TRAY_ICON_FILE = "data/orvlicon.png";

    // `tray_icon_file`: the image of the tray icon and the window. The quit and the mode change
    // are asked of `requests`, which outlives the window; without it they are only logged.
    MainWindow(const WatchdogConfig& config, std::filesystem::path tray_icon_file,
               RequestDispatcher* requests = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The most lines the pane keeps, oldest dropped first; none means no limit, 0 keeps none.
    // Throws RuntimeError for a negative count.
    void set_max_history_lines(std::optional<std::int64_t> lines);
    // Puts the lines added so far into the pane now instead of with the next batches.
    void flush_log_entries();
    // Takes the log lines from the feed's line batch: after each burst, and only while shown;
    // a hidden window leaves them there (the feed keeps no more than the pane would) until it
    // is shown. Only the lines the pane will keep are converted to text.
    void attach_log_feed(LoggerProxy* feed);

    QPushButton* button_openui;
    QPushButton* button_maintenance;
    QPushButton* button_quit;
    // The log pane in its group box, below the buttons. Made when first needed (the window shown,
    // lines put into it, or these called): its title and font load the font configuration and
    // the font files, which a window that stays hidden never needs.
    QGroupBox* group_box();
    QPlainTextEdit* output_pane();
    bool has_log_pane() const { return _output_pane != nullptr; }
    QSystemTrayIcon* tray_icon = nullptr; // absent until a system tray exists
    QMenu* tray_icon_menu = nullptr;

public Q_SLOTS:
    // Appends `line` to the pane (with the next batch, or when the window is shown).
    void add_log_entry(const QString& line);
    // Logs the request and asks to quit; the Quit button and tray entry.
    void quit_from_tray();
    void bring_up();
    void bring_down();
    void on_operating_mode_changed(WatchdogOperatingMode mode);

public:
    // The timer of the next look for a system tray; it is idle while the window waits for the
    // X server's notice of a new tray, and once the icon exists.
    const QTimer& tray_creation_timer() const { return _tmr_tray_creator; }

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _make_log_pane();
    void _create_tray_icon();
    // After a look that found no tray: the next look, or the wait for the X server's notice.
    void _schedule_tray_retry();
    void _tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _open_ui();
    void _toggle_maintenance();
    // Puts the oldest waiting lines, at most BATCH_CHARACTERS of them, into the pane.
    void _take_batch();
    // Moves what waits in the feed's line batch to the lines waiting for the pane.
    void _take_feed();
    void _set_feed_limits();

    std::shared_ptr<spdlog::logger> _log;
    WatchdogConfig _config;
    std::filesystem::path _tray_icon_file;
    RequestDispatcher* const _requests;
    QTimer _tmr_tray_creator;
    int _tray_retry_ms = TRAY_CREATION_INTERVAL_MS;
    // On X11, a new system tray announces itself to every client (a MANAGER message on the root
    // window); this filter sees it. Null elsewhere.
    std::unique_ptr<QAbstractNativeEventFilter> _tray_announcements;
    QTimer _tmr_log_batch;
    std::deque<QString> _pending_lines;
    qsizetype _pending_characters = 0;
    std::optional<qsizetype> _max_lines;
    QPointer<LoggerProxy> _feed;
    QGroupBox* _group_box = nullptr;
    QPlainTextEdit* _output_pane = nullptr;
    // The pane's maximum block count, kept until the pane exists.
    int _pane_block_limit = 0;
};
